#!/usr/bin/env bash
# Builds every fuzz target (tests/fuzz/*_fuzz.cpp) with clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer in build-fuzz/, then runs each for the given number of seconds on a
# working copy of its seed corpus (tests/fuzz/corpus/<name>; new inputs stay in the build
# directory). A target that crashes, trips a sanitizer or breaks one of its checks leaves its input
# as build-fuzz/<name>-crash-* (or leak-, timeout-, oom-) and makes the script fail.
#
# Usage: scripts/fuzz.sh [seconds per target, default 60] [target names, default all]
# FUZZ_JOBS=n runs n targets at a time (default 1). FUZZ_RUNS=n stops each target after n inputs,
# with a fixed random seed, so that a short run is the same every time (the test command uses it).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
jobs=${FUZZ_JOBS:-1}
out=build-fuzz

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for f in tests/fuzz/*_fuzz.cpp; do
        targets+=("$(basename "$f" _fuzz.cpp)")
    done
fi

# ccache, as in scripts/setup.sh, so that a fresh checkout compiles the targets once per machine.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(dirname "$PWD")}
cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DTREVLIN_FUZZ=ON -DTREVLIN_BENCH=OFF >/dev/null
cmake --build "$out" --target "${targets[@]/%/_fuzz}"

# Runs one target; its log goes to build-fuzz/<name>.log, its verdict to build-fuzz/<name>.status.
run_one() {
    local name=$1 corpus=$out/corpus/$1
    mkdir -p "$corpus"
    if [ -d "tests/fuzz/corpus/$name" ]; then
        cp -n "tests/fuzz/corpus/$name"/* "$corpus"/ 2>/dev/null || true
    fi
    local status=0
    local repeatable=()
    if [ -n "${FUZZ_RUNS:-}" ]; then
        repeatable=(-runs="$FUZZ_RUNS" -seed=1)
    fi
    ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} \
        "$out/fuzz/${name}_fuzz" -max_total_time="$seconds" "${repeatable[@]}" -timeout=60 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$out/${name}-" "$corpus" \
        >"$out/${name}.log" 2>&1 || status=$?
    echo "$status" >"$out/${name}.status"
}

pending=()
for name in "${targets[@]}"; do
    rm -f "$out/${name}.status"
    run_one "$name" &
    pending+=($!)
    if [ ${#pending[@]} -ge "$jobs" ]; then
        wait "${pending[0]}"
        pending=("${pending[@]:1}")
    fi
done
wait

passed=0
failed=0
for name in "${targets[@]}"; do
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/${name}.log")
    units=$(ls "$out/corpus/$name" | wc -l)
    if [ "$(cat "$out/${name}.status")" = 0 ]; then
        passed=$((passed + 1))
        echo "fuzz $name: ${seconds}s, ${runs:-?} runs, corpus $units, no finding"
    else
        failed=$((failed + 1))
        echo "fuzz $name: FINDING, see $out/${name}.log and $out/${name}-*"
        tail -n 40 "$out/${name}.log"
    fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
