#!/usr/bin/env bash
# The cost of the per-thread reading of a check with --threads (and of a threadcpu check) on a
# sample runtime of about 200 threads, beside `ps -L -o tid,pcpu -p <pid>` and the bare reads of
# the task files, measured in the same run. Starts the runtime, runs build/bench/threads_bench
# against it and always stops it.
#   TREVLIN_BENCH_THREADS   extra parked threads of the runtime (default 180; the JVM adds about
#                           20 of its own)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TREVLIN_BENCH_BUILD:-build}
extra=${TREVLIN_BENCH_THREADS:-180}

javac=$(readlink -f "$(command -v javac)")
jdk=$(dirname "$(dirname "$javac")")
classes=$build/sampleRuntime/classes
[ -f "$classes/SampleRuntime.class" ] || cmake --build "$build" --target trevlin_sample_runtime >/dev/null
cmake --build "$build" --target threads_bench >/dev/null

tmp=$(mktemp -d)
runtime=""
cleanup() {
    if [ -n "$runtime" ]; then
        kill "$runtime" 2>/dev/null || true
        wait "$runtime" 2>/dev/null || true
    fi
    rm -rf "$tmp"
}
trap cleanup EXIT

"$jdk/bin/java" -Xmx64m -cp "$classes" SampleRuntime --threads="$extra" --spin=busy-0 \
    --ready-file="$tmp/ready" >"$tmp/log" 2>&1 &
runtime=$!
pid=""
for _ in $(seq 1 1200); do
    if [ -s "$tmp/ready" ]; then
        pid=$(sed -n 's/^ready pid=\([0-9]*\).*/\1/p' "$tmp/ready")
        break
    fi
    kill -0 "$runtime" 2>/dev/null || break
    sleep 0.1
done
if [ -z "$pid" ]; then
    echo "bench_threads: the runtime did not get ready:" >&2
    cat "$tmp/log" >&2
    exit 1
fi

TREVLIN_BENCH_PID=$pid "$build/bench/threads_bench" "$@"
