#!/usr/bin/env bash
# Builds every tests/fuzz/*_fuzz.cpp with clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, then runs each for the given number of seconds on a working copy of
# its seed corpus (tests/fuzz/corpus/<name>; new inputs stay in the build directory).
# A target names the project sources it needs on a "// fuzz-sources:" line.
#
# Usage: tests/fuzz/run.sh [seconds per target, default 60] [target names, default all]
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=${1:-60}
shift || true
out=build-fuzz
mkdir -p "$out"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for f in tests/fuzz/*_fuzz.cpp; do
        targets+=("$(basename "$f" _fuzz.cpp)")
    done
fi

status=0
for name in "${targets[@]}"; do
    src=tests/fuzz/${name}_fuzz.cpp
    read -r -a sources <<<"$(sed -n 's|^// fuzz-sources:||p' "$src")"
    clang++ -std=c++20 -O1 -g -fno-omit-frame-pointer \
        -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
        -I. "$src" "${sources[@]}" -lfmt -o "$out/${name}_fuzz"
    corpus=$out/corpus/$name
    mkdir -p "$corpus"
    [ -d "tests/fuzz/corpus/$name" ] && cp -n "tests/fuzz/corpus/$name"/* "$corpus"/ 2>/dev/null || true
    echo "== $name: ${seconds}s"
    if ! "$out/${name}_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="$out/${name}-" "$corpus" 2>"$out/${name}.log"; then
        echo "$name: finding, see $out/${name}.log and $out/${name}-*"
        status=1
    fi
    grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$out/${name}.log" || true
done
exit $status
