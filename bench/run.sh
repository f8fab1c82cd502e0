#!/usr/bin/env bash
# The benchmark, in one command: builds the program's test build and the
# benchmark's own programs, then measures inside the loopback-only namespace
# with its own X server and bus. Not part of scripts/test.sh.
#
#   bench/run.sh [--rounds N] [--idle SECONDS] [--only connecting|onion|switch]
#                [--program PATH]       (default: build-test/bin/quillmere-desktop)
#
# Prints the table (ratios, ours over the anchor); raw figures in
# build-test/bench/results.json.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ ! -d build-test ]]; then
  scripts/setup.sh --tests
fi
cmake --build build-test -j"$(( $(nproc) < 8 ? $(nproc) : 8 ))" --target quillmere-desktop icons bench >/dev/null
program=build-test/bin/quillmere-desktop
args=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --program) program="$2"; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
exec tests/e2e/isolated.sh /usr/bin/python3 bench/bench.py --program "$(realpath "$program")" \
  --tools "$PWD/build-test/bench" --json "$PWD/build-test/bench/results.json" "${args[@]}"
