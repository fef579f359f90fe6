#!/usr/bin/env bash
# What the plain tools do for the same job: fetch, unpack, verify, start the installer.
# Usage: baseline.sh URL WORK_DIR OSTREL_CODESIGN PUBLIC_KEY
set -euo pipefail
url=$1 work=$2 codesign=$3 key=$4
curl -sS --fail -o "$work/baseline.zip" "$url"
rm -rf "$work/baseline"
mkdir -p "$work/baseline"
(cd "$work/baseline" && unzip -q ../baseline.zip < /dev/null)
app="$work/baseline/Halvium Ostrel Installer.app"
"$codesign" verify --key "$key" "$app"
OSTREL_SAMPLE_QUIET=1 setsid "$app/Contents/MacOS/halvium-ostrel-installer" < /dev/null > /dev/null 2>&1 &
