#!/usr/bin/env bash
# The unit tests that build without GTK under ThreadSanitizer and under
# AddressSanitizer (with UBSan), then a short run of every fuzzer. For CI and
# by hand:
#
#   scripts/sanitizer-tests.sh           build what is missing, then run
#   scripts/sanitizer-tests.sh --build   only build (scripts/test.sh does this
#                                        at a low priority beside the other tiers)
#
# Build folders: build/tsan, build/asan, build/fuzz (under QM_BUILD_ROOT if set).
# FUZZ_SECONDS sets each fuzzer's run (default 15; 0 skips them, and the
# fuzz build is skipped too when clang is missing).
#
# The tests start Debian's Tor only with DisableNetwork 1 written into its
# data folder first; nothing here talks to anything but loopback.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
builds=${QM_BUILD_ROOT:-$root/build}
jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-15}
build_only=false
[[ ${1:-} == --build ]] && build_only=true

generator=()
if command -v ninja >/dev/null; then
    generator=(-G Ninja)
fi

run_sanitized() {
    local sanitizer=$1 dir=$2
    echo "== $sanitizer: $dir"
    cmake -S "$root" -B "$dir" "${generator[@]}" -DQM_SANITIZE="$sanitizer" -DQM_BUILD_GTK=OFF
    # Every unit test program that builds without GTK: the core against the
    # in-memory shell (settings, commands, menus, the shell's rules, the os
    # layer), the relaunch, and the Tor supervisor with the process layer.
    cmake --build "$dir" -j "$jobs" --target qm_unit_core qm_unit_relaunch qm_switch_probe \
        qm_unit_tor fake_tor supervisor_host
    $build_only || (cd "$dir" && ctest -L unit --no-tests=error --output-on-failure -j "$jobs")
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
    cmake --build "$dir" -j "$jobs" --target fuzzers
    $build_only && exit 0
    # Every fuzzer the build lists; each works on a copy of its seeds, so the
    # checked-in corpora stay small. scripts/fuzz.sh runs them at length.
    while read -r target; do
        fuzzer=${target#fuzz_}
        corpus=$dir/corpus/$fuzzer
        mkdir -p "$corpus"
        cp -n "$root"/tests/fuzz/corpus/$fuzzer/* "$corpus"/
        dict=()
        [[ -f "$root/tests/fuzz/$fuzzer.dict" ]] && dict=(-dict="$root/tests/fuzz/$fuzzer.dict")
        "$dir"/bin/$target -max_total_time="$fuzz_seconds" -print_final_stats=1 "${dict[@]}" "$corpus" </dev/null
    done <"$dir/fuzz-targets.txt"
fi
