#!/usr/bin/env bash
# Runs every libFuzzer harness for a bounded time and reports executions and
# findings per harness.
#
#   tools/dev/run_fuzz.sh SECONDS [HARNESS...]
#
#   tools/dev/run_fuzz.sh 60      short run of each harness (CI uses 20)
#   tools/dev/run_fuzz.sh 1800    the long campaign: 30 minutes per harness
#
# Builds the "fuzz" preset (clang, ASan + UBSan) first. Harnesses run one
# after another; FUZZ_JOBS=N runs N at a time. The committed seeds under
# fuzz/seeds/<harness> are read, never written: new inputs go to
# build/fuzz/found/<harness>, crashes to build/fuzz/artifacts/<harness>,
# full logs to build/fuzz/logs. Exits non-zero when any harness found
# anything; copy each finding into fuzz/seeds/<harness> once fixed, so that
# the seed replay (ctest --preset fuzz) keeps it fixed.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)

if [ $# -lt 1 ] || ! [[ $1 =~ ^[0-9]+$ ]]; then
  echo "usage: $0 SECONDS [HARNESS...]" >&2
  exit 2
fi
seconds=$1
shift
all=(fuzz_keywords fuzz_classifier fuzz_sifter fuzz_halo fuzz_pipeline fuzz_body_readers
     fuzz_guard fuzz_guard_model fuzz_explain
     fuzz_session_state fuzz_canonical)
harnesses=("$@")
[ ${#harnesses[@]} -gt 0 ] || harnesses=("${all[@]}")
jobs=${FUZZ_JOBS:-1}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j 2 >/dev/null

out="$root/build/fuzz"
bin="$out/fuzz"
mkdir -p "$out/logs"

run_one() {
  local name=$1
  local found="$out/found/$name" artifacts="$out/artifacts/$name/" log="$out/logs/$name.log"
  mkdir -p "$found" "$artifacts"
  touch "$log.start"
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$bin/$name" -max_total_time="$seconds" -max_len=8192 -timeout=60 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="$artifacts" \
    "$found" "$root/fuzz/seeds/$name" >"$log" 2>&1 || true
}

pids=()
for name in "${harnesses[@]}"; do
  [ -x "$bin/$name" ] || { echo "unknown harness: $name" >&2; exit 2; }
  run_one "$name" &
  pids+=($!)
  if [ ${#pids[@]} -ge "$jobs" ]; then
    wait "${pids[0]}"
    pids=("${pids[@]:1}")
  fi
done
for pid in "${pids[@]}"; do wait "$pid"; done

status=0
printf '%-20s %14s %9s %s\n' harness executions findings seconds
for name in "${harnesses[@]}"; do
  log="$out/logs/$name.log"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  secs=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -n 1)
  findings=$(find "$out/artifacts/$name" -type f \( -name 'crash-*' -o -name 'leak-*' \
    -o -name 'timeout-*' -o -name 'oom-*' \) -newer "$log.start" 2>/dev/null | wc -l || true)
  if [ -z "$execs" ]; then
    # No final statistics: the harness stopped on a finding or failed to start.
    findings=$((findings > 0 ? findings : 1))
    execs="?"
  fi
  printf '%-20s %14s %9s %s\n' "$name" "$execs" "$findings" "${secs:-?}"
  [ "$findings" -eq 0 ] || { status=1; grep -m 3 -E 'invariant failed|ERROR: |runtime error' "$log" || true; }
done
exit $status
