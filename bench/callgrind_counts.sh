#!/usr/bin/env bash
# Instructions per call of representative operations, measured with callgrind
# against the static core of a build directory (default: build/bench, built
# by `cmake --preset bench && cmake --build --preset bench`).
#   bash bench/callgrind_counts.sh [BUILD_DIR [OPERATION_REGEX]]
# e.g. bash bench/callgrind_counts.sh build/bench '^(guard|view)_' for the guard's rows.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/bench}
only=${2:-}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
g++ -std=c++20 -O2 -I"$root/include" -I"$root/src" -I"$root/bench" \
  "$root/bench/callgrind_counts.cc" "$build/libtessivar_core.a" -lpthread -o "$out/driver"
run() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$out/driver" "$1" "$2" 2>&1 |
    grep -o 'refs: *[0-9,]*' | tr -dc 0-9
}
for spec in sift_long:2:6 sift_para:200:1200 halo_short:1000:6000 halo_para:200:1200 \
            bias_para:200:1200 c_sift_process_short:1000:6000 c_sift_process_para:200:1200 \
            process_ctrl_short:1000:6000 \
            guard_model_short:1000:6000 guard_model_para:200:1200 guard_model_long:1:3 \
            guard_scan_short:1000:6000 guard_scan_para:100:600 guard_scan_long:1:3 \
            view_needs_short:1000:6000 view_needs_para:200:1200 view_needs_long:1:3 \
            view_build_para:100:600 view_build_long:1:3; do
  IFS=: read -r op n1 n2 <<<"$spec"
  [[ -z $only || $op =~ $only ]] || continue
  a=$(run "$op" "$n1")
  b=$(run "$op" "$n2")
  echo "$op $(( (b - a) / (n2 - n1) ))"
done
