#!/usr/bin/env bash
# Runs the desktop test modules N times under load and prints, for every
# test that failed at least once, how often and where its output is. Not
# part of CI: a record of how often a test needs a second try.
#
#   scripts/flakiness.sh N
#
# LOAD      busy loops beside the tests (default 15)
# CPUS      the processors the tests and the loops share (taskset list,
#           default 0-3: a shared machine keeps its other cores)
# PARALLEL  rounds run at once (default 1), each in namespaces of its own
# MODULES   the modules (default: menus instance desktops window flows)
# OUT       where logs go (default build-test/flakiness/TIME); each module's
#           output, its session bus's traffic (dbus-monitor) and, for a
#           tray item that never came, the instance's threads' stacks;
#           summary.log has each module run's status, time and the load
#           averages as it ended
#
# Uses build-test/ as scripts/test.sh builds it; needs root, as the
# end-to-end tests do.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:?usage: scripts/flakiness.sh N}
load=${LOAD:-15}
cpus=${CPUS:-0-3}
parallel=${PARALLEL:-1}
modules=(${MODULES:-menus instance desktops window flows})
out=${OUT:-$root/build-test/flakiness/$(date -u +%Y%m%dT%H%M%S)}
binary=$root/build-test/bin/quillmere-desktop
[[ -x $binary ]] || { echo "flakiness.sh: build $binary first (scripts/test.sh or scripts/setup.sh --tests)" >&2; exit 2; }
mkdir -p "$out"
# The rounds run a copy of the program and of the tests, so that a build or
# an edit meanwhile cannot change what they run.
tree=$out/tree
mkdir -p "$tree/build-test/bin"
cp -a "$root/tests" "$tree/"
rm -rf "$tree/tests/e2e/artifacts"
cp -a "$binary" "$tree/build-test/bin/"
cp -a "$root/build-test/share" "$tree/build-test/"
binary=$tree/build-test/bin/quillmere-desktop
echo "== $(git -C "$root" describe --always --dirty) copied to $tree" | tee -a "$out/summary.log"

loops=()
stop_loops() {
  (( ${#loops[@]} )) && kill "${loops[@]}" 2>/dev/null
  wait 2>/dev/null || true
}
trap stop_loops EXIT
for _ in $(seq "$load"); do
  taskset -c "$cpus" sh -c 'while :; do :; done' &
  loops+=($!)
done

# One round: every module once, one after another (as ctest runs them).
round() {
  local n=$1 dir=$out/round-$1 module status
  mkdir -p "$dir"
  for module in "${modules[@]}"; do
    local started=$SECONDS
    set +e
    (cd "$tree/tests/e2e" &&
      QM_BINARY=$binary QM_BUS_LOG=$dir/bus QM_ARTIFACTS=$dir/artifacts \
        taskset -c "$cpus" ./isolated.sh /usr/bin/python3 -m unittest -v "test_$module") >"$dir/$module.log" 2>&1
    status=$?
    set -e
    echo "round $n: $module status $status in $((SECONDS - started)) s;" \
      "load averages (1, 5, 15 min) $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$out/summary.log"
  done
}

echo "== $(date -u +%FT%TZ): $rounds rounds of ${modules[*]}, $load busy loops on processors $cpus," \
  "$parallel at once" | tee -a "$out/summary.log"
# The machine may be shared: what else was busy as the rounds began, beside
# the load averages each module run ends with.
echo "== busiest other processes:" >>"$out/summary.log"
ps -eo pid,pcpu,etime,comm --sort=-pcpu | grep -vE "^ *($$|$(IFS='|'; echo "${loops[*]}")) " | grep -v " ps$" | head -n 8 >>"$out/summary.log" || true
started=$SECONDS
pending=()
for n in $(seq "$rounds"); do
  round "$n" &
  pending+=($!)
  if (( ${#pending[@]} >= parallel )); then
    wait "${pending[0]}"
    pending=("${pending[@]:1}")
  fi
done
for pid in "${pending[@]}"; do wait "$pid"; done
stop_loops
trap - EXIT

# unittest's closing report names each failed or broken test on a line of its own.
echo "== $rounds rounds in $((SECONDS - started)) s; failures by test:"
failures=$(grep -hE '^(FAIL|ERROR): ' "$out"/round-*/*.log | sort | uniq -c | sort -rn || true)
if [[ -z $failures ]]; then
  echo "none"
else
  echo "$failures"
  echo "== where:"
  grep -lE '^(FAIL|ERROR): ' "$out"/round-*/*.log
fi
bad_exits=$(grep -c 'status [1-9]' "$out/summary.log" || true)
echo "== module runs with a non-zero status: $bad_exits"
