#!/usr/bin/env bash
# Makes the signed sample installer "Halvium Ostrel Installer.app" and the archives the
# update server hands out.
#
# Usage: make-sample-installer.sh OUT_DIR PRIVATE_KEY.pem OSTREL_CODESIGN
#            [--payload-mib N | --binaries-mib N]
#
# Writes OUT_DIR/Halvium Ostrel Installer.app (signed with PRIVATE_KEY.pem) and
# OUT_DIR/archives/HalviumOstrel.zip and HalviumOstrelTest.zip, each holding the bundle at
# its top level. --payload-mib adds a file of N MiB of random bytes, stored; --binaries-mib
# adds about N MiB of this machine's own programs and libraries, deflated as a real
# installer's would be (both for benchmarks).
#
# The sample program records each start (its arguments, one per line) in
# "$HOME/Halvium Ostrel Installer started.txt" and, on a display, shows them for a few
# seconds unless OSTREL_SAMPLE_QUIET is set.
set -euo pipefail
usage="usage: $0 OUT_DIR PRIVATE_KEY.pem OSTREL_CODESIGN [--payload-mib N | --binaries-mib N]"
[ $# -ge 3 ] || { echo "$usage" >&2; exit 2; }
out=$1 key=$2 codesign=$3
shift 3
payload=0 binaries=0
case "${1:-}" in
    --payload-mib) payload=$2 ;;
    --binaries-mib) binaries=$2 ;;
    "") ;;
    *) echo "$usage" >&2; exit 2 ;;
esac

app="$out/Halvium Ostrel Installer.app"
rm -rf "$app"
mkdir -p "$app/Contents/MacOS" "$app/Contents/Resources" "$out/archives"

cat > "$app/Contents/Info.plist" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
    <key>CFBundleExecutable</key>
    <string>halvium-ostrel-installer</string>
    <key>CFBundleIdentifier</key>
    <string>com.kestrova.halviumostrel.installer</string>
    <key>CFBundleName</key>
    <string>Halvium Ostrel Installer</string>
    <key>CFBundleVersion</key>
    <string>3.0.0.35</string>
</dict>
</plist>
PLIST

cat > "$app/Contents/MacOS/halvium-ostrel-installer" <<'SCRIPT'
#!/bin/sh
# Sample installer: records that it was started, and with which arguments.
record="${HOME:-/tmp}/Halvium Ostrel Installer started.txt"
{
    echo "started pid=$$ sid=$(ps -o sid= -p $$ | tr -d ' ')"
    for arg in "$@"; do echo "arg: $arg"; done
    echo "end"
} >> "$record"
if [ -n "${DISPLAY:-}" ] && [ -z "${OSTREL_SAMPLE_QUIET:-}" ] && command -v xmessage >/dev/null 2>&1; then
    xmessage -center -timeout 6 "Halvium Ostrel Installer is running. Arguments: ${*:-(none)}"
fi
SCRIPT
chmod 0755 "$app/Contents/MacOS/halvium-ostrel-installer"
echo "Halvium Ostrel sample installer" > "$app/Contents/Resources/README.txt"
if [ "$payload" -gt 0 ]; then
    head -c "$((payload * 1024 * 1024))" /dev/urandom > "$app/Contents/Resources/payload.bin"
fi
if [ "$binaries" -gt 0 ]; then
    # Real machine code and data compress like a real installer's; copied until the size is
    # made up, each file under a numbered name (the same library may come twice).
    mkdir -p "$app/Contents/Resources/lib"
    left=$((binaries * 1024 * 1024)) n=0
    while IFS= read -r file && [ "$left" -gt 0 ]; do
        size=$(stat -c %s "$file")
        n=$((n + 1))
        cp "$file" "$app/Contents/Resources/lib/$n-$(basename "$file")"
        left=$((left - size))
    done < <(find /usr/lib/x86_64-linux-gnu /usr/bin /usr/lib -maxdepth 2 -type f -size +64k 2>/dev/null | sort)
fi

"$codesign" sign --key "$key" "$app"

for name in HalviumOstrel HalviumOstrelTest; do
    rm -f "$out/archives/$name.zip"
    # Stored, not deflated, when a payload makes up the size: random bytes do not compress.
    level=-6; [ "$payload" -gt 0 ] && level=-0
    (cd "$out" && zip -q -r -y $level "archives/$name.zip" "Halvium Ostrel Installer.app")
done
echo "$out"
