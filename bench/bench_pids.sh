#!/usr/bin/env bash
# Cost of one discovery: `trevlin pids --script` with 1 and with 20 sample runtimes running on one
# JDK, against what discovery cannot avoid, measured in the same run: one `java -version`, and one
# `java -version` plus a read of every process's command line.
#   PIDS_BENCH_RUNS   runs per figure, the median is shown (default 15)
#   PIDS_BENCH_MANY   runtimes in the large case (default 20)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${PIDS_BENCH_RUNS:-15}
many=${PIDS_BENCH_MANY:-20}
cmake --build build --target trevlin trevlin_sample_runtime >/dev/null

# Small JVMs: the benchmark is about discovery, not about the runtimes' own weight.
export SAMPLE_RUNTIME_JAVA_OPTS=${SAMPLE_RUNTIME_JAVA_OPTS:--Xmx32m -XX:+UseSerialGC -XX:TieredStopAtLevel=1}
started=()
cleanup() {
    if [ ${#started[@]} -gt 0 ]; then
        scripts/sample-runtime.sh stop "${started[@]}"
    fi
}
trap cleanup EXIT INT TERM

javac=$(command -v javac)
java=$(dirname "$(readlink -f "$javac")")/java

# Prints the median wall time in milliseconds of `runs` runs of the command.
median_ms() {
    local i start end
    local -a times=()
    for ((i = 0; i < runs; i++)); do
        start=$EPOCHREALTIME
        "$@" >/dev/null 2>&1
        end=$EPOCHREALTIME
        times+=("$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", (e - s) * 1000 }')")
    done
    printf '%s\n' "${times[@]}" | sort -n | awk '{ t[NR] = $1 } END {
        if (NR % 2) { print t[(NR + 1) / 2] } else { printf "%.3f\n", (t[NR / 2] + t[NR / 2 + 1]) / 2 } }'
}

scan_proc() {
    cat /proc/[0-9]*/cmdline >/dev/null 2>&1 || true
}
version_and_scan() {
    "$java" -version
    scan_proc
}
pids() {
    build/trevlin pids --script
}

started+=("$(scripts/sample-runtime.sh start)")
found=$(build/trevlin pids --script | grep -c " 4.2.2 " || true)
[ "$found" -ge 1 ] || { echo "bench_pids: trevlin pids does not list the sample runtime" >&2; exit 1; }
pids_one=$(median_ms pids)

for ((i = 1; i < many; i++)); do
    started+=("$(scripts/sample-runtime.sh start)")
done
found=$(build/trevlin pids --script | grep -c " 4.2.2 " || true)
[ "$found" -ge "$many" ] || { echo "bench_pids: only $found of $many runtimes listed" >&2; exit 1; }
java_version=$(median_ms "$java" -version)
baseline=$(median_ms version_and_scan)
pids_many=$(median_ms pids)

awk -v jv="$java_version" -v base="$baseline" -v one="$pids_one" -v many="$pids_many" \
    -v n="$many" -v runs="$runs" -v procs="$(ls -d /proc/[0-9]* 2>/dev/null | wc -l)" 'BEGIN {
    printf "median of %d runs; %d processes on the machine with %d runtimes\n", runs, procs, n
    printf "| %-44s | %9s | %15s | %20s |\n", "case", "ms", "vs java -version", "vs version + scan"
    row("java -version", jv)
    row("java -version + read every /proc/*/cmdline", base)
    row("trevlin pids --script, 1 runtime", one)
    row(sprintf("trevlin pids --script, %d runtimes", n), many)
    printf "goal: %d runtimes within 1.5x of version + scan: %s\n", n, many <= 1.5 * base ? "met" : "missed"
}
function row(name, ms) {
    printf "| %-44s | %9.1f | %15.2fx | %19.2fx |\n", name, ms, ms / jv, ms / base
}'
