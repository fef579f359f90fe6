#!/usr/bin/env bash
# A fresh Debian 12 root (mmdebstrap, minbase), made once and kept as a tarball, for trying
# the package and the portable download on a machine that has nothing else installed.
#
# Usage: clean-root.sh make CACHE_DIR          prints the tarball, making it when missing
#        clean-root.sh enter ROOT DEBS -- CMD   runs CMD chrooted in ROOT (an unpacked copy),
#                                               with /proc, /dev, the X sockets and DEBS as
#                                               the root's package cache
#
# The packages come from the registry apt already uses on this machine: its sources files
# are handed to mmdebstrap as they are, with apt's own acquire settings. Downloaded packages
# are kept in CACHE_DIR/debs, first filled with links to this machine's own apt cache, so a
# second root costs no downloads. The tarball's name carries a hash of the sources, so a
# change of registry makes a new one. Needs root.
set -euo pipefail

usage() {
    echo "usage: $0 make CACHE_DIR | enter ROOT DEBS -- COMMAND [ARGS...]" >&2
    exit 2
}

[ "$(id -u)" -eq 0 ] || { echo "clean-root.sh: must run as root" >&2; exit 2; }

# The sources apt reads on this machine, as files mmdebstrap can paste into the root.
apt_sources() {
    local list parts f
    eval "$(apt-config shell list Dir::Etc::sourcelist/f parts Dir::Etc::sourceparts/d)"
    [ -s "$list" ] && grep -q '^[[:space:]]*deb[[:space:]]' "$list" && echo "$list"
    for f in "$parts"*.list "$parts"*.sources; do
        [ -s "$f" ] && echo "$f"
    done
    return 0
}

make_root() {
    local cache=$1 sources=() hash tarball debs f line
    mapfile -t sources < <(apt_sources)
    [ ${#sources[@]} -gt 0 ] || { echo "clean-root.sh: apt has no sources on this machine" >&2; exit 1; }
    mkdir -p "$cache"
    cache=$(cd "$cache" && pwd)
    hash=$( (cat "${sources[@]}"; apt-config dump Acquire) | sha256sum | cut -c1-12)
    tarball="$cache/bookworm-minbase-$hash.tar"
    exec 9>"$cache/.lock"
    flock 9
    if [ -s "$tarball" ]; then
        echo "$tarball"
        return
    fi
    debs="$cache/debs"
    mkdir -p "$debs"
    # Links cost nothing and need the same file system; elsewhere the registry serves them.
    find /var/cache/apt/archives -maxdepth 1 -name '*.deb' -exec ln -f -t "$debs" {} + 2>/dev/null || true

    # apt's acquire settings of this machine (for example a registry snapshot whose
    # Valid-Until lies in the past, or a proxy), for mmdebstrap and for apt inside the root.
    local acquire="$cache/acquire.conf"
    apt-config dump Acquire | grep -E '^Acquire::(Check-Valid-Until|Check-Date|https?::Proxy[^:]*) ' >"$acquire" || true

    local sourceargs=()
    for f in "${sources[@]}"; do
        case "$f" in
            *.sources) sourceargs+=("$f") ;;
            # mmdebstrap tells the two forms apart by the name: one-line files go in line by line.
            *) while IFS= read -r line; do sourceargs+=("$line"); done < <(grep -E '^[[:space:]]*deb[[:space:]]' "$f") ;;
        esac
    done

    mmdebstrap --quiet --variant=minbase --mode=root \
        --aptopt="$acquire" \
        --skip=download/empty --skip=cleanup/apt/lists \
        --setup-hook='mkdir -p "$1/var/cache/apt/archives"' \
        --setup-hook="mount --bind '$debs' \"\$1/var/cache/apt/archives\"" \
        --customize-hook='umount "$1/var/cache/apt/archives"' \
        --customize-hook="upload $acquire /etc/apt/apt.conf.d/90host-acquire" \
        bookworm "$cache/.new-$hash.tar" "${sourceargs[@]}" >&2
    mv "$cache/.new-$hash.tar" "$tarball"
    echo "$tarball"
}

enter_root() {
    local root=$1 debs=$2
    shift 2
    [ "${1:-}" = "--" ] || usage
    shift
    [ -d "$root/usr" ] || { echo "clean-root.sh: not a root: $root" >&2; exit 2; }
    root=$(cd "$root" && pwd)
    debs=$(cd "$debs" && pwd)
    exec unshare --mount --propagation private -- /bin/bash -c '
        set -e
        root=$1 debs=$2
        shift 2
        mount -t proc proc "$root/proc"
        mount --rbind /dev "$root/dev"
        mkdir -p "$root/tmp/.X11-unix" "$root/var/cache/apt/archives"
        [ -d /tmp/.X11-unix ] && mount --bind /tmp/.X11-unix "$root/tmp/.X11-unix"
        mount --bind "$debs" "$root/var/cache/apt/archives"
        exec chroot "$root" "$@"
    ' clean-root "$root" "$debs" "$@"
}

case "${1:-}" in
    make) [ $# -eq 2 ] || usage; make_root "$2" ;;
    enter) [ $# -ge 5 ] || usage; shift; enter_root "$@" ;;
    *) usage ;;
esac
