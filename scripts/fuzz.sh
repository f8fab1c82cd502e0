#!/usr/bin/env bash
# Fuzzes every target the build lists (fuzz-targets.txt) to a number of runs
# or for a set time, then prints each target's runs, coverage (libFuzzer's
# edge count) and crashes. Not part of CI, which runs each for seconds
# (scripts/sanitizer-tests.sh).
#
#   scripts/fuzz.sh [RUNS]        RUNS per target, default 10000000
#
# FUZZ_SECONDS  stop each target after this long, if RUNS are not done by then
# TARGETS       only these fuzzers (names as fuzz-targets.txt lists them)
# JOBS          targets fuzzed at once (default 2)
# MINIMISE=1    afterwards, add to each target's seeds in
#               tests/fuzz/corpus/<target>/ only those inputs of the run
#               that add coverage (the checked-in corpora stay small)
#
# Build folder: build/fuzz (under QM_BUILD_ROOT if set), configured with clang.
# Each run works on a copy of the seeds in build/fuzz/corpus/<target>/ and
# writes crashing inputs and its log to build/fuzz/runs/<target>/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${QM_BUILD_ROOT:-$root/build}/fuzz
runs=${1:-10000000}
jobs=${JOBS:-2}
seconds=${FUZZ_SECONDS:-}

command -v clang++ >/dev/null || { echo "fuzz.sh: clang++ is needed" >&2; exit 2; }
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
CC=clang CXX=clang++ cmake -S "$root" -B "$dir" "${generator[@]}" -DQM_FUZZ=ON -DQM_BUILD_GTK=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)" --target fuzzers >/dev/null
mapfile -t targets <"$dir/fuzz-targets.txt"
if [[ -n ${TARGETS:-} ]]; then
  read -r -a targets <<<"$TARGETS"
fi

fuzz_one() {
  local target=$1 name=${1#fuzz_}
  local corpus=$dir/corpus/$name out=$dir/runs/$name
  rm -rf "$out"
  mkdir -p "$corpus" "$out"
  cp -n "$root/tests/fuzz/corpus/$name/"* "$corpus/"
  local args=(-print_final_stats=1 -artifact_prefix="$out/")
  [[ -f $root/tests/fuzz/$name.dict ]] && args+=(-dict="$root/tests/fuzz/$name.dict")
  args+=(-runs="$runs")
  [[ -n $seconds ]] && args+=(-max_total_time="$seconds")
  local started=$SECONDS status=0
  "$dir/bin/$target" "${args[@]}" "$corpus" >"$out/log" 2>&1 || status=$?
  echo "$status $((SECONDS - started))" >"$out/result"
}

pending=()
for target in "${targets[@]}"; do
  fuzz_one "$target" &
  pending+=($!)
  if (( ${#pending[@]} >= jobs )); then
    wait "${pending[0]}"
    pending=("${pending[@]:1}")
  fi
done
for pid in "${pending[@]}"; do wait "$pid"; done

failed=0
printf '%-22s %12s %8s %8s %8s %8s %s\n' target runs seconds cov ft corpus crashes
for target in "${targets[@]}"; do
  name=${target#fuzz_} out=$dir/runs/${target#fuzz_}
  read -r status took <"$out/result"
  executed=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/log")
  # The last status line: "#N DONE cov: C ft: F corp: K/…".
  last=$(grep -E '^#[0-9]+' "$out/log" | tail -n 1)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corp=$(sed -n 's/.* corp: \([0-9]*\)\/.*/\1/p' <<<"$last")
  crashes=$(find "$out" -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' | wc -l)
  printf '%-22s %12s %8s %8s %8s %8s %s\n' "$target" "${executed:-?}" "$took" "${cov:-?}" "${ft:-?}" \
    "${corp:-?}" "$crashes"
  if [[ $status != 0 || $crashes != 0 ]]; then
    failed=1
    echo "  $target: status $status; see $out/log" >&2
  fi
done

if [[ ${MINIMISE:-} == 1 ]]; then
  for target in "${targets[@]}"; do
    name=${target#fuzz_}
    seeds=$root/tests/fuzz/corpus/$name
    # Into the seeds, which stay as they are: only inputs that add coverage.
    "$dir/bin/$target" -merge=1 "$seeds" "$dir/corpus/$name" >"$dir/runs/$name/merge.log" 2>&1
    echo "$target: $(ls "$seeds" | wc -l) seeds, $(du -sk "$seeds" | cut -f1) KiB"
  done
fi
exit "$failed"
