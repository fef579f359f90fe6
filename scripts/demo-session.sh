#!/usr/bin/env bash
# The part of the demo that runs on a display: starts the bootstrapper trusting the demo's
# test authority, takes a screenshot of its window while it downloads, and waits for it.
# Usage: demo-session.sh APP CA_BUNDLE SCREENSHOT [bootstrapper arguments...]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
app=$1 bundle=$2 shot=$3
shift 3

"$here/with-test-ca.sh" "$bundle" -- "$app" "$@" &
pid=$!
if geometry=$(/usr/bin/python3 "$here/../tests/e2e/xwin.py" wait "Halvium Ostrel" 744 172 15); then
    read -r x y w h <<< "$geometry"
    sleep 1.5
    import -silent -window root -crop "${w}x${h}+${x}+${y}" +repage "$shot" || echo "demo: no screenshot taken" >&2
fi
wait "$pid"
