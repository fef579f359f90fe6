#!/usr/bin/env bash
# Makes the Debian package and the portable download from a built tree:
#
#   OUT_DIR/halvium-ostrel-installer_<version>_amd64.deb
#   OUT_DIR/Halvium-Ostrel-Installer-<version>-x86_64.tar.gz
#
# Usage: package.sh BUILD_DIR OUT_DIR
#
# Both are byte for byte the same for the same build and SOURCE_DATE_EPOCH (default: the
# time of the source tree's last commit): members sorted, owners and times fixed, no
# names or times in the compressed headers. The package's Depends are what dpkg-shlibdeps
# finds for the program plus the packages of the tools it runs (packaging/runtime-tools.txt).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
[ $# -eq 2 ] || { echo "usage: $0 BUILD_DIR OUT_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null || date -u -d "$(
        sed -n 's/^ -- .*>  //p' "$root/packaging/changelog" | head -1)" +%s)
fi
export SOURCE_DATE_EPOCH
export LC_ALL=C TZ=UTC
umask 022

version=$(sed -n 's/^set(OSTREL_VERSION "\([0-9.]*\)")$/\1/p' "$root/cmake/Version.cmake")
changelog_version=$(sed -n '1s/^[a-z0-9-]* (\([^)]*\)).*/\1/p' "$root/packaging/changelog")
if [ "$version" != "$changelog_version" ]; then
    echo "package.sh: packaging/changelog is at $changelog_version, the program at $version" >&2
    exit 1
fi
name=halvium-ostrel-installer
app_id=com.kestrova.halviumostrel.bootstrapper
deb="$out/${name}_${version}_amd64.deb"
tarball="$out/Halvium-Ostrel-Installer-$version-x86_64.tar.gz"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage="$work/deb"

DESTDIR="$stage" cmake --install "$build" --prefix /usr >/dev/null
program="$stage/usr/lib/$name/Halvium Ostrel.app/Contents/MacOS/Halvium Ostrel"
[ -x "$program" ] || { echo "package.sh: the build holds no program" >&2; exit 1; }
find "$stage" -type d -exec chmod 0755 {} +

# Depends: the program's libraries, then the tools it starts.
mkdir -p "$work/shlibs/debian"
printf 'Source: %s\n\nPackage: %s\nArchitecture: amd64\n' "$name" "$name" >"$work/shlibs/debian/control"
shlibs=$(cd "$work/shlibs" && dpkg-shlibdeps -O "-e$program" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
tools=$(grep -v '^#' "$root/packaging/runtime-tools.txt" | awk 'NF == 2 { print $2 }' | sort -u | paste -sd, | sed 's/,/, /g')
depends="$shlibs${tools:+, $tools}"

installed_size=$(find "$stage" -type f -printf '%s\n' | awk '{ k += int(($1 + 1023) / 1024) } END { print k + 0 }')
mkdir -p "$stage/DEBIAN"
cat >"$stage/DEBIAN/control" <<EOF
Package: $name
Version: $version
Architecture: amd64
Maintainer: Kestrova <support@kestrova.example>
Installed-Size: $installed_size
Depends: $depends
Recommends: fonts-noto-cjk
Section: net
Priority: optional
Homepage: https://kestrova.example/
Description: online installer for Halvium Ostrel
 The small program that downloads the full installer of Halvium Ostrel by
 Kestrova over HTTPS, checks its signature and starts it. It shows the
 progress in one small window and keeps a dated log of every run.
EOF
(cd "$stage" && find usr -type f | sort | xargs -d '\n' md5sum) >"$stage/DEBIAN/md5sums"
chmod 0644 "$stage/DEBIAN/control" "$stage/DEBIAN/md5sums"
find "$stage" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
# One compressor thread: the multi-threaded stream differs from the single-threaded one, so
# the result would depend on the machine's processor count.
dpkg-deb --threads-max=1 -Zxz --root-owner-group --build "$stage" "$deb" >/dev/null

# The portable download: the bundle, a desktop entry that starts the bundle beside it, and
# the icon.
top="Halvium-Ostrel-Installer-$version-x86_64"
mkdir -p "$work/tar/$top"
cp -a "$stage/usr/lib/$name/Halvium Ostrel.app" "$work/tar/$top/"
cp "$build/packaging/portable/$app_id.desktop" "$work/tar/$top/"
chmod 0755 "$work/tar/$top/$app_id.desktop"
cp "$build/packaging/icons/256x256/$app_id.png" "$work/tar/$top/"
find "$work/tar" -type d -exec chmod 0755 {} +
tar --sort=name --format=gnu --mtime="@$SOURCE_DATE_EPOCH" --clamp-mtime \
    --owner=0 --group=0 --numeric-owner -C "$work/tar" -cf - "$top" | gzip -9n >"$tarball"

echo "$deb"
echo "$tarball"
