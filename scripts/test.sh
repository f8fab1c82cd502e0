#!/usr/bin/env bash
# Sets up and builds what is missing, checks the layering and the format,
# then runs every test: unit, page and end-to-end (CTest), then the sanitizer
# and fuzz runs, then the Windows tier under Wine. The end-to-end tests
# bring their own X server, session bus and loopback-only network namespace,
# so no display is needed.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --tests
status=0
# The Windows build (tor.exe from source on a cold machine takes minutes) runs
# beside the Linux tiers at the lowest priority, in the time their end-to-end
# tests spend waiting; the Windows tier waits for it.
windows_build=
if [[ $(uname -m) == x86_64 ]]; then
  mkdir -p build-win
  nice -n 19 scripts/setup.sh --windows >build-win/setup.log 2>&1 &
  windows_build=$!
fi
# The sanitizer and fuzz builds too, at the lowest priority: the end-to-end
# tests leave the processors idle while they wait on the desktop, and the
# sanitizer run after them then only runs its tests.
sanitizer_build=
if [[ -x scripts/sanitizer-tests.sh ]]; then
  nice -n 19 scripts/sanitizer-tests.sh --build >build-test/sanitizer-build.log 2>&1 &
  sanitizer_build=$!
fi
# Every include points down the layer table of ARCHITECTURE.md, and the
# sources are formatted as .clang-format says.
scripts/check-layers.py || status=$?
cmake --build build-test --target format-check || status=$?
# Each test runs once: one that needs a second try is a fault, of the program
# or of the test (scripts/flakiness.sh runs the desktop modules many times
# under load to find such faults).
jobs=$(( $(nproc) > 4 ? 4 : $(nproc) ))
ctest --test-dir build-test --output-on-failure -j"$jobs" || status=$?
if [[ -n $sanitizer_build ]]; then
  # A failed build shows again, with its output, in the run that follows.
  wait "$sanitizer_build" || true
  scripts/sanitizer-tests.sh || status=$?
fi
# The Windows tier: the mingw-w64 build in build-win/, run under Wine in a
# network namespace with only loopback up (its Tor is confined too). Wine
# runs x86-64 Windows programs only on an x86-64 machine.
if [[ $(uname -m) != x86_64 ]]; then
  echo "test.sh: Windows tier skipped: Wine cannot run x86-64 Windows programs on this $(uname -m) machine"
else
  if wait "$windows_build"; then
    tail -n 3 build-win/setup.log
  else
    cat build-win/setup.log
    echo "test.sh: the Windows build failed (build-win/setup.log above)"
    status=1
  fi
  unshare --net sh -c 'ip link set lo up && exec ctest --test-dir build-win --output-on-failure -j"$1"' \
    sh "$jobs" || status=$?
fi
exit "$status"
