#!/usr/bin/env bash
# A soak of the real program (not CI): cycles of a switch, Quit, SIGTERM,
# kill -9 and a second start, checking after each that one instance runs or
# none, that no Tor outlives its program and that the settings file is
# intact; then a long-lived instance's descriptors and memory across rounds
# of its menus. Each run is in a loopback-only namespace of its own
# (tests/e2e/isolated.sh).
#
#   scripts/soak.sh [FAKE_CYCLES [REAL_CYCLES [MEASURE_ROUNDS]]]   default 900 100 200
#
# FAKE_CYCLES run the program with the stand-in Tor, REAL_CYCLES with the
# test build's Tor on the private loopback network. SEED picks the order
# of the actions; OUT (default build-test/soak) gets the logs: the cycles',
# every instance's standard error (with GLib's debug messages), the session
# bus's traffic, and the threads' stacks of an instance that never showed its
# tray item.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
fake=${1:-900} real=${2:-100} rounds=${3:-200}
out=${OUT:-$root/build-test/soak}
seed=${SEED:-1}
binary=$root/build-test/bin/quillmere-desktop
[[ -x $binary ]] || { echo "soak.sh: build $binary first (scripts/setup.sh --tests)" >&2; exit 2; }
mkdir -p "$out"
status=0
run() {
  (cd "$root/tests/e2e" && QM_BINARY=$binary QM_ARTIFACTS=$out/artifacts QM_BUS_LOG=$out/bus \
    ./isolated.sh /usr/bin/python3 soak.py "$@") || status=$?
}
if (( fake > 0 )); then
  run --cycles "$fake" --tor fake --measure "$rounds" --seed "$seed" --log "$out/fake.log"
  tail -n 1 "$out/fake.log"
fi
if (( real > 0 )); then
  run --cycles "$real" --tor real --seed "$seed" --log "$out/real.log"
  tail -n 1 "$out/real.log"
fi
exit "$status"
