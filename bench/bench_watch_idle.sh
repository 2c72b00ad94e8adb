#!/usr/bin/env bash
# CPU time and peak resident memory of a watching process over a stretch of idle checks (one-second
# period, a thread-count trigger that never fires), beside `sleep` under the same /usr/bin/time and
# timeout in the same run. Both run side by side for TREVLIN_BENCH_IDLE_SECONDS (default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TREVLIN_BENCH_BUILD:-build}
seconds=${TREVLIN_BENCH_IDLE_SECONDS:-60}
cmake --build "$build" --target watch_idle_bench >/dev/null

source bench/common.sh
start_target sleep $((seconds * 10))
mkdir "$tmp/work"

# timeout ends both with SIGINT (the watch logs its stop line and exits 0) and itself exits 124.
measure() {
    local name=$1
    shift
    /usr/bin/time -f "%U %S %M" -o "$tmp/$name.time" timeout -s INT "$seconds" "$@" \
        >"$tmp/$name.out" 2>"$tmp/$name.err" || true
}
measure baseline sleep $((seconds * 10)) &
base_job=$!
measure watch "$build/bench/watch_idle_bench" "$target" "$tmp/work"
wait "$base_job"

if ! grep -q "Stop watching PID $target" "$tmp/watch.err"; then
    echo "bench_watch_idle: the watch did not end as expected:" >&2
    cat "$tmp/watch.err" >&2
    exit 1
fi
checks=$(sed -n 's/^checks //p' "$tmp/watch.out")
loop_us=$(sed -n 's/^loop_cpu_us //p' "$tmp/watch.out")
read -r wu ws wrss < <(tail -n 1 "$tmp/watch.time")
read -r bu bs brss < <(tail -n 1 "$tmp/baseline.time")

awk -v checks="$checks" -v loop_us="$loop_us" -v seconds="$seconds" -v wu="$wu" -v ws="$ws" -v wrss="$wrss" \
    -v bu="$bu" -v bs="$bs" -v brss="$brss" 'BEGIN {
    wcpu = (wu + ws) * 1000; bcpu = (bu + bs) * 1000
    ratio = (bcpu > 0) ? sprintf("%.1fx", wcpu / bcpu) : "n/a (baseline 0 ms)"
    printf "| measure (%d s, %d checks) | watch | baseline: sleep | ratio | goal |\n", seconds, checks
    printf "|---|---|---|---|---|\n"
    printf "| CPU time, ms | %.0f | %.0f | %s | |\n", wcpu, bcpu, ratio
    printf "| CPU per idle check, whole process, ms | %.3f | %.3f | %s | < 1 |\n", wcpu / checks, bcpu / checks, ratio
    printf "| CPU per idle check, loop only (getrusage), ms | %.3f | | | < 1 |\n", loop_us / 1000 / checks
    printf "| peak resident, KiB | %d | %d | %.1fx | < 4096 |\n", wrss, brss, wrss / brss
}'
