#!/usr/bin/env bash
# Runs the C test program under valgrind's memcheck and fails on any memory
# error or leak (definite, indirect or possible).
#
#   tools/dev/valgrind_c_api.sh [BUILD_DIR]
#
# BUILD_DIR must be a build without sanitizers (valgrind and ASan do not
# mix); by default a Debug build is configured and built in build/valgrind.
# Memory still reachable at exit is listed but not an error: the pipeline
# arena is a process-lifetime object by design.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-build/valgrind}
if [ $# -eq 0 ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESSIVAR_SANITIZE= >/dev/null
  cmake --build "$build" --target c_api_test -j 2 >/dev/null
fi
if grep -q 'TESSIVAR_SANITIZE:STRING=.\+' "$build/CMakeCache.txt" 2>/dev/null; then
  echo "$build is a sanitizer build; valgrind needs a plain one" >&2
  exit 2
fi

valgrind --tool=memcheck --leak-check=full --show-leak-kinds=all \
  --errors-for-leak-kinds=definite,indirect,possible --track-origins=yes \
  --error-exitcode=1 "$build/c_api_test"
