#!/usr/bin/env bash
# Time from a memory group's working set crossing a mem trigger's level to the start of the action:
# a sample runtime in a 256 MiB cgroup v1 memory group grows native memory at 25 MiB/s, watched
# with `-c 60 -t mem>50` as root (the kernel's threshold notice wakes the watch). The baseline, in
# the same run, is the same watch as an unprivileged user with `-c 1`: it may not register a
# threshold, so it finds the crossing at its next check. The crossing is found by this script,
# which reads the group's usage and inactive file pages as fast as it can from the moment the
# runtime starts to grow. Median and maximum over TREVLIN_BENCH_MEM_RUNS runs (default 10) of
# each. Needs root and the v1 memory controller; says so and skips otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TREVLIN_BENCH_BUILD:-build}
runs=${TREVLIN_BENCH_MEM_RUNS:-10}
hierarchy=/sys/fs/cgroup/memory
if [ "$(id -u)" -ne 0 ] || [ ! -e "$hierarchy/memory.limit_in_bytes" ]; then
    echo "bench_mem_event: skipped: needs root and a cgroup v1 memory hierarchy at $hierarchy"
    exit 0
fi
cmake --build "$build" --target trevlin trevlin_sample_runtime >/dev/null
javac=$(command -v javac)
java=$(dirname "$(readlink -f "$javac")")/java
classes=$build/sampleRuntime/classes
home=tests/fixtures/sampleRuntime/home
trevlin=$(readlink -f "$build/trevlin")

source bench/common.sh
chmod 0755 "$tmp"
limit=$((256 * 1024 * 1024))
level=50
groups=()
runtime=
watch=
cleanup_run() {
    [ -n "$runtime" ] && kill -KILL "$runtime" 2>/dev/null && wait "$runtime" 2>/dev/null || true
    [ -n "$watch" ] && kill -INT "$watch" 2>/dev/null && wait "$watch" 2>/dev/null || true
    runtime=
    watch=
}
cleanup_all() {
    cleanup_run
    for g in "${groups[@]}"; do
        rmdir "$g" 2>/dev/null || true
    done
    bench_cleanup
}
trap cleanup_all EXIT

# The action: the time it started, in seconds since the epoch.
cat >"$tmp/stamp.sh" <<'SH'
#!/bin/sh
date +%s.%N > "$1"
SH
chmod 0755 "$tmp/stamp.sh"

# One run: prints the latency in milliseconds, or fails.
one_run() {
    local mode=$1 i=$2 period as=()
    local dir=$tmp/$mode.$i
    mkdir -m 0777 "$dir" "$dir/work"
    local group=$hierarchy/trevlin-bench-$$-$mode-$i
    mkdir "$group"
    groups+=("$group")
    echo "$limit" >"$group/memory.limit_in_bytes"
    if [ "$mode" = polled ]; then
        period=1
        as=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
    else
        period=60
    fi
    # The runtime joins the group before the JVM starts, so all it uses is counted there.
    sh -c 'echo 0 > "$1/cgroup.procs" && shift && exec "$@"' sh "$group" "${as[@]}" "$java" \
        -Dvarn.home="$home" -Xmx64m -cp "$classes" SampleRuntime --grow-native=25 \
        --start-file="$dir/go" --ready-file="$dir/ready" >"$dir/runtime.out" 2>&1 &
    runtime=$!
    for _ in $(seq 1200); do
        [ -s "$dir/ready" ] && break
        sleep 0.05
    done
    [ -s "$dir/ready" ] || { echo "runtime not ready" >&2; return 1; }
    local pid
    pid=$(sed -n 's/^ready pid=\([0-9]*\).*/\1/p' "$dir/ready")
    "${as[@]}" "$trevlin" watch -p "$pid" -c "$period" -t "mem>$level" -a "$tmp/stamp.sh $dir/acted" \
        -w "$dir/work" >"$dir/watch.out" 2>"$dir/watch.err" &
    watch=$!
    for _ in $(seq 1200); do
        grep -q "Watching started." "$dir/watch.err" && break
        sleep 0.05
    done
    grep -q "Watching started." "$dir/watch.err" || { echo "watch did not start" >&2; return 1; }
    touch "$dir/go"
    local usage key value inactive crossed=
    while [ -z "$crossed" ]; do
        read -r usage <"$group/memory.usage_in_bytes"
        inactive=0
        while read -r key value; do
            if [ "$key" = total_inactive_file ]; then
                inactive=$value
                break
            fi
        done <"$group/memory.stat"
        if [ $(((usage - inactive) * 100)) -gt $((limit * level)) ]; then
            crossed=$EPOCHREALTIME
        fi
    done
    for _ in $(seq 600); do
        [ -s "$dir/acted" ] && break
        sleep 0.05
    done
    [ -s "$dir/acted" ] || { echo "no action in 30 s: $(cat "$dir/watch.err")" >&2; return 1; }
    awk -v a="$(cat "$dir/acted")" -v c="$crossed" 'BEGIN { printf "%.1f\n", (a - c) * 1000 }'
    cleanup_run
}

stats() { sort -n | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.1f %.1f\n", m, v[NR] }'; }

for mode in notice polled; do
    : >"$tmp/$mode.ms"
    for i in $(seq "$runs"); do
        one_run "$mode" "$i" >>"$tmp/$mode.ms"
    done
done
read -r nmed nmax < <(stats <"$tmp/notice.ms")
read -r pmed pmax < <(stats <"$tmp/polled.ms")
awk -v runs="$runs" -v nmed="$nmed" -v nmax="$nmax" -v pmed="$pmed" -v pmax="$pmax" 'BEGIN {
    printf "%-44s %12s %12s\n", "crossing to action start (" runs " runs)", "median ms", "max ms"
    printf "%-44s %12.1f %12.1f\n", "mem>50, kernel threshold notice, -c 60", nmed, nmax
    printf "%-44s %12.1f %12.1f\n", "baseline: mem>50 checked every second", pmed, pmax
    printf "%-44s %11.3fx %11.3fx\n", "ratio (notice / baseline)", nmed / pmed, nmax / pmax
}'
