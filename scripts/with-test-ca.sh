#!/usr/bin/env bash
# Runs a command that trusts a test certificate authority, without touching the machine.
#
# Usage: with-test-ca.sh [--home DIR] CA_BUNDLE -- COMMAND [ARGS...]
#
# libcurl (and so the installer) reads trusted authorities only from
# /etc/ssl/certs/ca-certificates.crt. The command runs in a private mount namespace in
# which CA_BUNDLE (for example the ca-bundle.crt of test-ca.sh) is bind-mounted read-only
# over that file. With --home DIR, DIR is also bind-mounted over the user's home folder
# as the user database gives it, because the installer takes its home from there and not
# from $HOME; HOME is set to DIR as well. The mounts vanish with the command.
#
# Needs root (unshare -m). The exit status is the command's; the environment is passed on.
set -euo pipefail

system_bundle=/etc/ssl/certs/ca-certificates.crt

usage() {
    echo "usage: $0 [--home DIR] CA_BUNDLE -- COMMAND [ARGS...]" >&2
    exit 2
}

fail() {
    echo "with-test-ca.sh: $*" >&2
    exit 2
}

home_dir=""
if [ "${1:-}" = "--home" ]; then
    [ $# -ge 2 ] || usage
    home_dir=$2
    shift 2
fi
[ $# -ge 3 ] && [ "$2" = "--" ] || usage
bundle=$1
shift 2

[ "$(id -u)" -eq 0 ] || fail "must run as root (it needs a private mount namespace: unshare -m)"
[ -f "$bundle" ] && [ -r "$bundle" ] || fail "CA bundle not readable: $bundle"
[ -e "$system_bundle" ] ||
    fail "$system_bundle does not exist; install the ca-certificates package"
bundle=$(realpath "$bundle")

user_home=""
if [ -n "$home_dir" ]; then
    [ -d "$home_dir" ] || fail "home folder does not exist: $home_dir"
    home_dir=$(realpath "$home_dir")
    user_home=$(getent passwd "$(id -un)" | cut -d: -f6)
    [ -n "$user_home" ] || fail "no home folder for $(id -un) in the user database"
    [ -d "$user_home" ] || fail "home folder of $(id -un) does not exist: $user_home"
    user_home=$(realpath "$user_home")
    [ "$user_home" != "/" ] || fail "refusing to mount over /, the home folder of $(id -un)"
    case "$home_dir/" in
        # DIR itself would be hidden by the mount; HOME then names it through the home path.
        "$user_home"/*) export HOME=$user_home ;;
        *) export HOME=$home_dir ;;
    esac
fi

# The inner shell sets up the mounts, then becomes the command.
exec unshare --mount --propagation private -- /bin/bash -c '
    set -e
    bundle=$1 system_bundle=$2 home_dir=$3 user_home=$4
    shift 4
    mount --bind -o ro "$bundle" "$system_bundle"
    if [ -n "$home_dir" ]; then
        mount --bind "$home_dir" "$user_home"
    fi
    exec "$@"
' with-test-ca "$bundle" "$system_bundle" "$home_dir" "$user_home" "$@"
