#!/usr/bin/env bash
# The Tor supervisor's and the process layer's unit tests under
# ThreadSanitizer and under AddressSanitizer (with UBSan), then a short fuzz
# run of the reading of Tor's output. For CI and by hand:
#
#   scripts/sanitizer-tests.sh
#
# Build folders: build/tsan, build/asan, build/fuzz (under QM_BUILD_ROOT if set).
# FUZZ_SECONDS sets the fuzz run's length (default 20; 0 skips it, and the
# fuzz build is skipped too when clang is missing).
#
# The tests start Debian's Tor only with DisableNetwork 1 written into its
# data folder first; nothing here talks to anything but loopback.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
builds=${QM_BUILD_ROOT:-$root/build}
jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-20}

generator=()
if command -v ninja >/dev/null; then
    generator=(-G Ninja)
fi

run_sanitized() {
    local sanitizer=$1 dir=$2
    echo "== $sanitizer: $dir"
    cmake -S "$root" -B "$dir" "${generator[@]}" -DQM_SANITIZE="$sanitizer" -DQM_BUILD_GTK=OFF
    cmake --build "$dir" -j "$jobs" --target qm_unit_tor fake_tor supervisor_host
    # Only these targets are built here; the unit tier's other executables
    # show up as *_NOT_BUILT placeholders, which are left out.
    (cd "$dir" && ctest -L unit -E '_NOT_BUILT$' --no-tests=error --output-on-failure -j "$jobs")
}

# A data race or a sanitizer report fails the test that caused it.
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run_sanitized thread "$builds/tsan"
run_sanitized address "$builds/asan"

if [[ "$fuzz_seconds" != 0 ]]; then
    if ! command -v clang++ >/dev/null; then
        echo "== fuzz: skipped, clang++ is not installed" >&2
        exit 0
    fi
    dir=$builds/fuzz
    echo "== fuzz: $dir, $fuzz_seconds s"
    CC=clang CXX=clang++ cmake -S "$root" -B "$dir" "${generator[@]}" -DQM_FUZZ=ON -DQM_BUILD_GTK=OFF
    cmake --build "$dir" -j "$jobs" --target fuzz_bootstrap_line fuzz_settings fuzz_bridge_line
    # Work on copies of the seeds, so the checked-in corpora stay small.
    for fuzzer in bootstrap_line settings bridge_line; do
        corpus=$dir/corpus/$fuzzer
        mkdir -p "$corpus"
        cp -n "$root"/tests/fuzz/corpus/$fuzzer/* "$corpus"/
        dict=()
        [[ -f "$root/tests/fuzz/$fuzzer.dict" ]] && dict=(-dict="$root/tests/fuzz/$fuzzer.dict")
        "$dir"/bin/fuzz_$fuzzer -max_total_time="$fuzz_seconds" -print_final_stats=1 "${dict[@]}" "$corpus"
    done
fi
