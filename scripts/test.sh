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
# Every include points down the layer table of ARCHITECTURE.md, and the
# sources are formatted as .clang-format says.
scripts/check-layers.py || status=$?
cmake --build build-test --target format-check || status=$?
ctest --test-dir build-test --output-on-failure -j"$(( $(nproc) > 4 ? 4 : $(nproc) ))" || status=$?
if [[ -x scripts/sanitizer-tests.sh ]]; then
  scripts/sanitizer-tests.sh || status=$?
fi
# The Windows tier: the mingw-w64 build in build-win/, run under Wine in a
# network namespace with only loopback up (its Tor is confined too). Wine
# runs x86-64 Windows programs only on an x86-64 machine.
if [[ $(uname -m) != x86_64 ]]; then
  echo "test.sh: Windows tier skipped: Wine cannot run x86-64 Windows programs on this $(uname -m) machine"
else
  scripts/setup.sh --windows || status=$?
  unshare --net sh -c 'ip link set lo up && exec ctest --test-dir build-win --output-on-failure -j"$1"' \
    sh "$(( $(nproc) > 4 ? 4 : $(nproc) ))" || status=$?
fi
exit "$status"
