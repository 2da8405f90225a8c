#!/usr/bin/env bash
# Times the worst cases of allow/deny phrase matching (bench/phrase_worst_cases.cc)
# against the core of a build directory (default build/release, configured
# from this tree's "release" preset).
#
#   tools/dev/phrase_worst_cases.sh [BUILD_DIR] [CASE...]
#
# For a before/after comparison, configure an older tree's release build and
# pass its build directory: the program uses only the guard's public core
# interface. Its source directory is read from the build's CMakeCache.txt.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
build=${1:-build/release}
[ $# -gt 0 ] && shift
if [ "$build" = build/release ] && [ ! -f build/release/CMakeCache.txt ]; then
  cmake --preset release >/dev/null
fi
src=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")
nice -n 10 cmake --build "$build" -j2 --target tessivar_core >/dev/null
bin="$build/phrase_worst_cases"
nice -n 10 g++ -std=c++20 -O2 -I"$src/include" -I"$src/src" \
  "$root/bench/phrase_worst_cases.cc" "$build/libtessivar_core.a" -lpthread -o "$bin"
"$bin" "$@"
