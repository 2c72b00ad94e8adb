#!/usr/bin/env bash
# Sets up and runs the whole test suite twice: a normal build, then one under AddressSanitizer and
# UndefinedBehaviorSanitizer. In between, every fuzz target runs briefly (its seed corpus, then
# new inputs for a few seconds) under the same sanitizers. The tree's habits (formatting, OS headers
# only in the Linux platform layer) are checked first, and the whole tree also builds with clang.
# The normal build also links the core library without the Linux platform layer and without the
# C library's OS calls (tests/wall), and runs the side-by-side version queries' tests under
# ThreadSanitizer. At its end, failed or not, it prints the time each phase took and the total.
set -euo pipefail
cd "$(dirname "$0")/.."

started=$SECONDS
timings=()
current=""
phaseStarted=0

report() {
    local status=$?
    if [ -n "$current" ]; then
        timings+=("$(printf '%-34s %5ds  (failed)' "$current" $((SECONDS - phaseStarted)))")
    fi
    local total=$((SECONDS - started))
    echo
    echo "test: time by phase"
    local line
    for line in "${timings[@]}"; do
        echo "  $line"
    done
    printf 'test: wall time %dm %02ds\n' $((total / 60)) $((total % 60))
    exit "$status"
}
trap report EXIT

# Runs one phase: its name, then the command.
phase() {
    current=$1
    phaseStarted=$SECONDS
    shift
    "$@"
    timings+=("$(printf '%-34s %5ds' "$current" $((SECONDS - phaseStarted)))")
    current=""
}

phase "setup and build" scripts/setup.sh build
phase "check" scripts/check.sh
phase "tests" ctest --test-dir build --output-on-failure -j2

phase "fuzz" env FUZZ_JOBS=2 FUZZ_RUNS=20000 scripts/fuzz.sh 60

phase "clang build" env CC=clang CXX=clang++ scripts/setup.sh build-clang -DTREVLIN_BENCH=OFF

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
phase "sanitizer build" scripts/setup.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DTREVLIN_SANITIZE=ON \
    -DTREVLIN_BENCH=OFF
phase "sanitizer tests" ctest --test-dir build-asan --output-on-failure -j2
