#!/usr/bin/env bash
# Sets up and runs the whole test suite twice: a normal build, then one under AddressSanitizer and
# UndefinedBehaviorSanitizer. In between, every fuzz target runs briefly (its seed corpus, then
# new inputs for a few seconds) under the same sanitizers. The tree's habits (formatting, OS headers
# only in the Linux platform layer) are checked first, and the whole tree also builds with clang.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh build
scripts/check.sh
ctest --test-dir build --output-on-failure -j2

FUZZ_JOBS=2 FUZZ_RUNS=20000 scripts/fuzz.sh 60

CC=clang CXX=clang++ scripts/setup.sh build-clang -DTREVLIN_BENCH=OFF

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
scripts/setup.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DTREVLIN_SANITIZE=ON -DTREVLIN_BENCH=OFF
ctest --test-dir build-asan --output-on-failure -j2
