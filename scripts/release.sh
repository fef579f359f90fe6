#!/usr/bin/env bash
# Builds a release from the checked-out commit into dist/: the Debian package, the
# portable download and SHA256SUMS.
#
# Usage: release.sh UPDATE_HOST PUBLIC_KEY.pem MIN_INSTALLER_VERSION [--check]
#
#   UPDATE_HOST            the update server (host and optional :port), for example
#                          updates.kestrova.example
#   PUBLIC_KEY.pem         the maker's Ed25519 public key installers are signed with
#   MIN_INSTALLER_VERSION  the oldest installer version the program will start, e.g. 3.0.0.35
#   --check                build a second time in another clean folder and compare: the
#                          two must be byte-identical
#
# The build runs in a clean temporary folder with SOURCE_DATE_EPOCH set to the commit's
# time (unless already set), build paths mapped away, and no compiler cache, so the same
# commit gives the same bytes on every machine with the same Debian packages.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
usage="usage: $0 UPDATE_HOST PUBLIC_KEY.pem MIN_INSTALLER_VERSION [--check]"
[ $# -eq 3 ] || [ $# -eq 4 ] || { echo "$usage" >&2; exit 2; }
host=$1 key=$2 floor=$3 check=${4:-}
[ -z "$check" ] || [ "$check" = "--check" ] || { echo "$usage" >&2; exit 2; }
[ -s "$key" ] || { echo "release.sh: no such key file: $key" >&2; exit 2; }
key=$(cd "$(dirname "$key")" && pwd)/$(basename "$key")

if [ -n "$(git -C "$root" status --porcelain --untracked-files=no 2>/dev/null)" ]; then
    echo "release.sh: the working tree has uncommitted changes; a release is built from a commit" >&2
    exit 1
fi
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct)}

"$here/setup.sh"

scratch=()
trap 'rm -rf "${scratch[@]}"' EXIT

# build_into OUT_DIR: one clean build and its artifacts.
build_into() {
    local out=$1 build
    build=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-release.XXXXXX")
    scratch+=("$build")
    CCACHE_DISABLE=1 cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DOSTREL_BUILD_TESTS=OFF -DOSTREL_BUILD_TOOLS=OFF -DOSTREL_WARNINGS_AS_ERRORS=ON \
        -DOSTREL_REPRODUCIBLE=ON \
        -DOSTREL_UPDATE_HOST="$host" -DOSTREL_SIGNING_PUBLIC_KEY="$key" \
        -DOSTREL_MIN_INSTALLER_VERSION="$floor" >/dev/null
    CCACHE_DISABLE=1 cmake --build "$build" -j"$(nproc)" >/dev/null
    rm -rf "$out"
    "$here/package.sh" "$build" "$out" >/dev/null
    (cd "$out" && sha256sum -- *.deb *.tar.gz >SHA256SUMS)
    rm -rf "$build"
}

dist="$root/dist"
build_into "$dist"
if [ "$check" = "--check" ]; then
    second=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-release-check.XXXXXX")
    scratch+=("$second")
    build_into "$second/dist"
    if ! cmp -s "$dist/SHA256SUMS" "$second/dist/SHA256SUMS"; then
        echo "release.sh: the second build differs:" >&2
        diff "$dist/SHA256SUMS" "$second/dist/SHA256SUMS" >&2 || true
        exit 1
    fi
    echo "release.sh: two clean builds are byte-identical" >&2
fi
cat "$dist/SHA256SUMS"
