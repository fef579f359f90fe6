#!/usr/bin/env bash
# Sets up the machine (Debian packages) and builds the project.
#
# Usage: scripts/build.sh [BUILD_DIR] [extra CMake arguments...]
#
# Without OSTREL_SIGNING_PUBLIC_KEY among the arguments, a development key pair is made in
# BUILD_DIR/dev-keys (never committed) and its public half is built in, so the demo and the
# tests can sign installers the program accepts.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:-"$root/build"}
[ $# -gt 0 ] && shift

"$here/setup.sh"

extra=("$@")
if ! printf '%s\n' "${extra[@]}" | grep -q '^-DOSTREL_SIGNING_PUBLIC_KEY='; then
    keys="$build/dev-keys"
    mkdir -p "$keys"
    if [ ! -s "$keys/private.pem" ] || [ ! -s "$keys/public.pem" ]; then
        (umask 077 && openssl genpkey -algorithm ed25519 -out "$keys/private.pem")
        openssl pkey -in "$keys/private.pem" -pubout -out "$keys/public.pem"
    fi
    extra+=("-DOSTREL_SIGNING_PUBLIC_KEY=$keys/public.pem")
fi

cmake -S "$root" -B "$build" -G Ninja "${extra[@]}"
cmake --build "$build" -j"$(nproc)"
