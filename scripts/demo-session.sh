#!/usr/bin/env bash
# The part of the demo that runs on a display: starts the bootstrapper trusting the demo's
# test authority, takes a screenshot of its window while it downloads, and waits for it.
# Usage: demo-session.sh APP CA_BUNDLE SCREENSHOT [bootstrapper arguments...]
#
# With DEMO_MEND_FILE set the server is broken at first: the screenshot shows the failure
# screen; then the session creates DEMO_MEND_FILE, waits for DEMO_SERVER_READY (the mended
# server is up), clicks "Try again" and takes DEMO_RETRY_SHOT while the download runs.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
app=$1 bundle=$2 shot=$3
shift 3

snap() {
    import -silent -window root -crop "${w}x${h}+${x}+${y}" +repage "$1" || echo "demo: no screenshot taken" >&2
}

# The failure screen is recorded in the day's log ("shown to the user"); count what is there.
log="$(getent passwd "$(id -un)" | cut -d: -f6)/Library/Application Support/Kestrova/Logs/HVOS Online Installer/Installer_$(date +%Y.%m.%d).log"
shown() {
    local n
    n=$(grep -c "shown to the user" "$log" 2>/dev/null)
    echo "${n:-0}"
}
before=$(shown)

"$here/with-test-ca.sh" "$bundle" -- "$app" "$@" &
pid=$!
if geometry=$(/usr/bin/python3 "$here/../tests/e2e/xwin.py" wait "Halvium Ostrel" 744 172 15); then
    read -r x y w h <<< "$geometry"
    sleep 1.5
    if [ -n "${DEMO_MEND_FILE:-}" ]; then
        # The log is written out every few seconds; a server that cannot be reached at all
        # would be reported only once the retries are spent.
        echo "demo: waiting for the failure screen" >&2
        for _ in $(seq 1800); do [ "$(shown)" -gt "$before" ] && break; sleep 0.1; done
        sleep 0.5
    fi
    snap "$shot"
    if [ -n "${DEMO_MEND_FILE:-}" ]; then
        touch "$DEMO_MEND_FILE"
        for _ in $(seq 150); do [ -e "$DEMO_SERVER_READY" ] && break; sleep 0.1; done
        # "Try again" ends 24 pixels from the window's right edge; its top is at 60, 32 high.
        window=$(xdotool search --name '^Halvium Ostrel$' | head -n 1)
        xdotool mousemove --window "$window" 690 76 click 1
        sleep 1.5
        snap "$DEMO_RETRY_SHOT"
    fi
fi
wait "$pid"
