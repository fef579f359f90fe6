#!/usr/bin/env bash
# The demo: sets up, builds, makes a key pair and a signed sample installer, serves it from
# the local update server over HTTPS, and runs the real bootstrapper against it, on this
# display or, without one, on a virtual display. A screenshot is taken while it downloads.
#
# Usage: sudo scripts/demo.sh [--fail] [--lang xx] [--test]
#                                                    (--test is passed on to the bootstrapper)
#
# --fail starts the bootstrapper while the update server is broken (it answers 404): a
# screenshot shows the failure screen; then the server is mended, "Try again" is clicked,
# and a second screenshot shows the download it starts, which ends with the installer
# started.
#
# --lang xx runs the --fail demo with the window in language xx (de fr es it pt_BR pl ru ja
# zh_CN ko, or en), chosen through LANG as a user's locale would; it saves the failure screen
# and the working screen after Try again as screenshot-xx-failure.png and
# screenshot-xx-working.png. --lang all does so for every language in turn.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build="$root/build"

languages=(en de fr es it pt_BR pl ru ja zh_CN ko)
fail=0
lang=""
args=()
while [ $# -gt 0 ]; do
    case "$1" in
        --fail) fail=1 ;;
        --lang) lang=${2:-}; shift ;;
        --lang=*) lang=${1#--lang=} ;;
        *) args+=("$1") ;;
    esac
    shift
done
if [ "$lang" = "all" ]; then
    for l in "${languages[@]}"; do "$0" --lang "$l" "${args[@]}" || exit $?; done
    exit 0
fi
locale=""
if [ -n "$lang" ]; then
    case "$lang" in
        en) locale=en_US.UTF-8 ;; de) locale=de_DE.UTF-8 ;; fr) locale=fr_FR.UTF-8 ;;
        es) locale=es_ES.UTF-8 ;; it) locale=it_IT.UTF-8 ;; pt_BR) locale=pt_BR.UTF-8 ;;
        pl) locale=pl_PL.UTF-8 ;; ru) locale=ru_RU.UTF-8 ;; ja) locale=ja_JP.UTF-8 ;;
        zh_CN) locale=zh_CN.UTF-8 ;; ko) locale=ko_KR.UTF-8 ;;
        *) echo "demo: --lang takes one of: ${languages[*]} all" >&2; exit 2 ;;
    esac
    fail=1
fi

"$here/build.sh" "$build"

work="$build/demo"
mkdir -p "$work"
ca=$("$here/test-ca.sh" "$work/ca")
"$here/make-sample-installer.sh" "$work" "$build/dev-keys/private.pem" "$build/bin/ostrel-codesign" \
    --payload-mib 24 >/dev/null

port=${OSTREL_DEMO_PORT:-8443}
rm -f "$work/server.ready" "$work/server.pid" "$work/mend" "$work/mended"
# start_server [extra server options...]
start_server() {
    rm -f "$work/server.ready"
    "$root/tools/update-server/ostrel-update-server" --root "$work/archives" --port "$port" \
        --cert "$ca/server.pem" --key "$ca/server.key" --log "$work/server.log" \
        --ready-file "$work/server.ready" --throttle $((6 * 1024 * 1024)) "$@" > "$work/server.out" 2>&1 &
    echo $! > "$work/server.pid"
    for _ in $(seq 100); do [ -s "$work/server.ready" ] && break; sleep 0.1; done
    [ -s "$work/server.ready" ] || { cat "$work/server.out" >&2; echo "demo: the update server did not start" >&2; return 1; }
}
watcher=""
cleanup() {
    [ -n "$watcher" ] && { kill "$watcher" 2>/dev/null || true; wait "$watcher" 2>/dev/null || true; }
    if [ -s "$work/server.pid" ]; then
        server=$(cat "$work/server.pid")
        kill "$server" 2>/dev/null || true
        wait "$server" 2>/dev/null || true
    fi
}
trap cleanup EXIT
stop_server() {
    if [ -s "$work/server.pid" ]; then
        server=$(cat "$work/server.pid")
        kill "$server" 2>/dev/null || true
        while kill -0 "$server" 2>/dev/null; do sleep 0.1; done
    fi
}
if [ "$fail" -eq 1 ]; then
    start_server --status 404
    # The session asks for the mended server (by creating the mend file) once it has its
    # screenshot of the failure.
    ( while [ ! -e "$work/mend" ]; do sleep 0.1; done; stop_server; start_server && touch "$work/mended" ) &
    watcher=$!
else
    start_server
fi

app="$build/Halvium Ostrel.app/Contents/MacOS/Halvium Ostrel"
shot="$work/screenshot.png"
retry_shot="$work/try-again.png"
if [ -n "$lang" ]; then
    shot="$work/screenshot-$lang-failure.png"
    retry_shot="$work/screenshot-$lang-working.png"
fi
rm -f "$shot" "$retry_shot"
session=("$here/demo-session.sh" "$app" "$ca/ca-bundle.crt" "$shot")
if [ -n "$locale" ]; then
    # The language comes from the locale alone, as on a desktop set up in that language.
    session=(env -u LANGUAGE -u LC_ALL -u LC_MESSAGES LANG="$locale" "${session[@]}")
fi
if [ "$fail" -eq 1 ]; then
    session=(env DEMO_MEND_FILE="$work/mend" DEMO_SERVER_READY="$work/mended" DEMO_RETRY_SHOT="$retry_shot"
             "${session[@]}")
fi
status=0
if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
    "${session[@]}" "${args[@]}" || status=$?
else
    xvfb-run -a -s "-screen 0 1280x800x24" "${session[@]}" "${args[@]}" || status=$?
fi

home=$(getent passwd "$(id -un)" | cut -d: -f6)
sleep 0.5
echo
echo "Bootstrapper exit status: $status"
record="${HOME:-$home}/Halvium Ostrel Installer started.txt"
if [ "$status" -eq 0 ] && [ -s "$record" ]; then
    last=$(awk '/^started/{args=""; next} /^arg: /{args=args" "substr($0,6)} /^end$/{line=args} END{print line}' "$record")
    echo "Installer started:   yes, with arguments:${last:- (none)}  (each start is recorded in $record)"
else
    echo "Installer started:   no (see the log file)"
fi
echo "Log file:            $home/Library/Application Support/Kestrova/Logs/HVOS Online Installer/Installer_$(date +%Y.%m.%d).log"
echo "Archive:             ${HOME:-$home}/Library/Caches/Kestrova/Installer/Halvium Ostrel Installer.zip"
echo "Unpacked installer:  ${HOME:-$home}/Library/Caches/Kestrova/Installer/zip/Halvium Ostrel Installer.app"
echo "Self-copy:           $home/Library/Application Support/Kestrova/Halvium Ostrel/Halvium Ostrel.app"
if [ "$fail" -eq 1 ]; then
    echo "Failure screen:      $shot${lang:+  (window language: $lang)}"
    echo "After Try again:     $retry_shot"
else
    echo "Screenshot:          $shot"
fi
echo "Update server log:   $work/server.log"
exit "$status"
