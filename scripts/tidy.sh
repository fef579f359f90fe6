#!/usr/bin/env bash
# Runs clang-tidy (the checks in .clang-tidy) over our own sources, compiled as the build
# compiles them; JUCE's modules and generated files are left out. Exits non-zero on any
# finding.
#
# Usage: scripts/tidy.sh [BUILD_DIR] [FILE...]
#   BUILD_DIR  a configured build (scripts/build.sh), default build
#   FILE       only these sources (default: every source of ours the build compiles)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=$(cd "${1:-"$root/build"}" && pwd)
[ $# -gt 0 ] && shift

if [ ! -f "$build/compile_commands.json" ]; then
    echo "tidy: no compile_commands.json in $build; configure it first (scripts/build.sh)" >&2
    exit 2
fi

if [ $# -gt 0 ]; then
    files=("$@")
else
    # Our folders only; the build folder (generated sources) and JUCE lie outside them.
    mapfile -t files < <(python3 - "$build/compile_commands.json" "$root" <<'PY'
import json, os, sys
entries = json.load(open(sys.argv[1]))
root = os.path.realpath(sys.argv[2])
ours = ("Bootstrapper", "InstallerCore", "OstrelCore", "KestrovaBase", "tests", "tools",
        "resources/embed")
seen = set()
for entry in entries:
    path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
    relative = os.path.relpath(path, root)
    if relative.startswith(ours) and path not in seen:
        seen.add(path)
        print(path)
PY
)
fi

echo "tidy: ${#files[@]} files"
# GCC's options that clang does not know are not findings.
set +e
printf '%s\0' "${files[@]}" |
    xargs -0 -n 1 -P "$(nproc)" clang-tidy -p "$build" --quiet \
        --extra-arg=-Wno-unknown-warning-option >"$build/tidy.log" 2>&1
status=$? # xargs: 123 when any clang-tidy found something
set -e
grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter|^Use -system-headers' \
    "$build/tidy.log" || true
if [ "$status" -ne 0 ]; then
    echo "tidy: findings above (also in $build/tidy.log)" >&2
    exit 1
fi
echo "tidy: clean"
