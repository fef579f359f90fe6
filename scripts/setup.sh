#!/usr/bin/env bash
# Installs every Debian 12 package that the build, the tests, the demo and the benchmarks
# need. Run as root (or through sudo); safe to run again.
set -euo pipefail

packages=(
    # build
    build-essential cmake ninja-build ccache pkg-config git
    juce-modules-source libspdlog-dev libfmt-dev libcurl4-openssl-dev libssl-dev
    libproxy-dev libproxy1-plugin-gsettings libproxy1-plugin-kconfig zlib1g-dev
    libatk1.0-dev libatk-bridge2.0-dev libglib2.0-dev
    libfontconfig-dev libfreetype-dev
    # tests
    googletest libgtest-dev xvfb xauth x11-utils xdotool imagemagick squid iproute2 clang-tidy
    python3-pyatspi python3-gi at-spi2-core dbus dbus-daemon
    # the Japanese, Chinese and Korean window (the package recommends them)
    fonts-noto-cjk
    # packaging: icons from the logo, the package's checks, fresh Debian roots to try it in
    librsvg2-bin lintian desktop-file-utils appstream mmdebstrap
    # the installer flow and the demo
    unzip zip openssl ca-certificates python3 nginx-light util-linux procps
    # benchmarks
    hyperfine time curl
)

if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then
        exec sudo --preserve-env=DEBIAN_FRONTEND "$0" "$@"
    fi
    echo "setup.sh: run as root to install packages" >&2
    exit 1
fi

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
