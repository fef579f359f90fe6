#!/usr/bin/env bash
# Runs a command in a network namespace of its own that has nothing but loopback, up. Servers
# it starts on fixed ports (the update server on 8443, say) meet no other run's, so tests of
# different checkouts and of one ctest run need not take turns.
#
# Usage: with-own-network.sh COMMAND [ARGS...]
#
# Needs root (unshare -n). The exit status is the command's; the environment is passed on.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 COMMAND [ARGS...]" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "with-own-network.sh: must run as root (unshare -n)" >&2; exit 2; }
exec unshare --net -- /bin/sh -c 'ip link set lo up && exec "$@"' with-own-network "$@"
