#!/usr/bin/env bash
# How a plain configure builds: without a build type it builds RelWithDebInfo, and without
# TREVLIN_WERROR no compile command turns warnings into errors; a given build type stays, and
# TREVLIN_WERROR=ON (what the project's scripts pass) adds -Werror. Configures only; the Release
# build with warnings as errors is the package test's.
#
# Usage: buildSettings_test.sh <scratch-dir>
set -euo pipefail
scratch=$1
root=$(cd "$(dirname "$0")/../.." && pwd)

passed=0
failed=0
fail() {
    echo "FAIL: $*" >&2
    failed=$((failed + 1))
}

rm -rf "$scratch"
mkdir -p "$scratch"

# Configures into $scratch/$1 with the remaining arguments and prints the build type, then the
# compile command of one source of the tool.
configure() {
    local dir=$scratch/$1
    shift
    cmake -S "$root" -B "$dir" "$@" >"$dir.log" 2>&1 || {
        cat "$dir.log" >&2
        return 1
    }
    sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$dir/CMakeCache.txt"
    grep '"command": .* -c [^ ]*/watcher/action\.cpp",$' "$dir/compile_commands.json"
}

check() {
    local name=$1 type=$2 werror=$3
    shift 3
    local out
    out=$(configure "$name" "$@")
    local got_type got_werror=no
    got_type=$(head -n 1 <<<"$out")
    # -Werror itself; the hardening flags' -Werror=format-security turns one warning only.
    grep -qE -- " -Werror( |$)" <<<"$out" && got_werror=yes
    if [ "$got_type" = "$type" ] && [ "$got_werror" = "$werror" ] &&
        { [ "$type" != RelWithDebInfo ] || grep -q -- "-O2 -g" <<<"$out"; }; then
        passed=$((passed + 1))
    else
        fail "$name: build type '$got_type' (expected $type), -Werror $got_werror (expected $werror): $out"
    fi
}

check plain RelWithDebInfo no
# The others leave the tests and benchmarks out, to configure quicker.
quick=(-DTREVLIN_TESTS=OFF -DTREVLIN_BENCH=OFF)
check release Release no "${quick[@]}" -DCMAKE_BUILD_TYPE=Release
check werror RelWithDebInfo yes "${quick[@]}" -DTREVLIN_WERROR=ON
check debug-werror Debug yes "${quick[@]}" -DCMAKE_BUILD_TYPE=Debug -DTREVLIN_WERROR=ON

rm -rf "$scratch"
echo "build settings: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
