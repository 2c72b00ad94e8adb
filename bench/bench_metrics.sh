#!/usr/bin/env bash
# The cost of one cpu, thread, connections and heap check against real sample runtimes, beside
# the bare /proc reads and the shell commands (ps, ss) measured in the same run. Starts two
# runtimes (a plain one, and one holding 10,000 established loopback sockets: 5,000 connections
# with both ends in the runtime), runs build/bench/metrics_bench against them and always stops
# them.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TREVLIN_BENCH_BUILD:-build}
connections=${TREVLIN_BENCH_CONNECTIONS:-5000}

javac=$(readlink -f "$(command -v javac)")
jdk=$(dirname "$(dirname "$javac")")
classes=$build/sampleRuntime/classes
[ -f "$classes/SampleRuntime.class" ] || cmake --build "$build" --target trevlin_sample_runtime >/dev/null
cmake --build "$build" --target metrics_bench >/dev/null

tmp=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do
        kill "$p" 2>/dev/null || true
        wait "$p" 2>/dev/null || true
    done
    rm -rf "$tmp"
}
trap cleanup EXIT

# Each loopback connection takes two descriptors in the runtime. The JVM raises its own soft
# limit to the hard one; raising the hard one needs CAP_SYS_RESOURCE.
want=$((2 * connections + 1024))
if [ "$(ulimit -Hn)" != unlimited ] && [ "$(ulimit -Hn)" -lt "$want" ]; then
    ulimit -Hn "$want" 2>/dev/null ||
        echo "bench_metrics: the descriptor limit $(ulimit -Hn) may be too low for $connections connections" >&2
fi

declare -A started
start() {
    local name=$1
    shift
    "$jdk/bin/java" -Xmx64m -cp "$classes" SampleRuntime "$@" --ready-file="$tmp/$name.ready" \
        >"$tmp/$name.log" 2>&1 &
    pids+=($!)
    started[$name]=$!
}
ready() {
    local name=$1
    for _ in $(seq 1 1200); do
        if [ -s "$tmp/$name.ready" ]; then
            sed -n 's/^ready pid=\([0-9]*\).*/\1/p' "$tmp/$name.ready"
            return 0
        fi
        kill -0 "${started[$name]}" 2>/dev/null || break
        sleep 0.1
    done
    echo "bench_metrics: the $name runtime did not get ready:" >&2
    cat "$tmp/$name.log" >&2
    return 1
}

start plain --threads=50 --heap=0.5
start conns --connections="$connections"
plain=$(ready plain)
conns=$(ready conns)

TREVLIN_BENCH_PID=$plain TREVLIN_BENCH_CONNS_PID=$conns TREVLIN_BENCH_JDK=$jdk \
    "$build/bench/metrics_bench" "$@"
