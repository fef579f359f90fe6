#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test (GUI tests under a virtual display,
# end-to-end tests against local HTTPS servers). Needs root for the end-to-end tests,
# which run the program in private mount namespaces.
#
# Usage: scripts/test.sh [BUILD_DIR] [extra CMake arguments...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:-"$root/build"}

"$here/build.sh" "$@"
cd "$build"
# OSTREL_CTEST_ARGS narrows the run, e.g. "-LE e2e".
ctest --output-on-failure --timeout 900 -j"$(nproc)" ${OSTREL_CTEST_ARGS:-}
