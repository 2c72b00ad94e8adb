#!/usr/bin/env bash
# What a large action output costs a watch: trevlin's peak resident memory while its action writes
# 1 GiB (against an idle watch of the same process), and the speed at which the report file is
# written (against `cat` copying the same bytes into a file), all measured in the same run. The
# watched process is a stand-in whose command line discovery takes for a runtime.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TREVLIN_BENCH_BUILD:-build}
bytes=${TREVLIN_BENCH_ACTION_BYTES:-1073741824}
cmake --build "$build" --target trevlin >/dev/null
trevlin=$build/trevlin

source bench/common.sh
mkdir "$tmp/home" "$tmp/work"
start_target bash -c 'sleep 600; :' java "-Dvarn.home=$tmp/home"

# Prints "<elapsed seconds> <peak resident KiB>" of a command; its output goes to $tmp/<name>.out.
measure() {
    local name=$1
    shift
    /usr/bin/time -f "%e %M" -o "$tmp/$name.time" "$@" >"$tmp/$name.out" 2>"$tmp/$name.err" || true
    tail -n 1 "$tmp/$name.time"
}
watch=("$trevlin" watch --script -p "$target" -c 1 -o 1 -t time=1 -w "$tmp/work" -a)

read -r cat_s _ < <(measure cat sh -c "head -c $bytes /dev/zero | cat > '$tmp/cat.copy'")
rm -f "$tmp/cat.copy"
# An idle watch: a trigger that never fires, ended by SIGINT after a few checks.
read -r _ idle_kib < <(measure idle timeout -s INT 4 "$trevlin" watch --script -p "$target" -c 1 \
    -t "thread>100000" -w "$tmp/work" -a true)
read -r small_s _ < <(measure small "${watch[@]}" "head -c 1 /dev/zero")
rm -f "$tmp"/work/*
read -r big_s big_kib < <(measure big "${watch[@]}" "head -c $bytes /dev/zero")
report=$(ls "$tmp"/work/watch_pid*)
report_bytes=$(stat -c %s "$report")
rm -f "$tmp"/work/*
read -r test_small_s _ < <(measure test_small "$trevlin" watch --script --test -p 1 -t x -a "head -c 1 /dev/zero")
read -r test_big_s test_big_kib < <(measure test_big "$trevlin" watch --script --test -p 1 -t x -a "head -c $bytes /dev/zero")
test_bytes=$(stat -c %s "$tmp/test_big.out")

if [ "$report_bytes" -lt "$bytes" ] || [ "$test_bytes" -lt "$bytes" ]; then
    echo "bench_action_output: output went missing: report $report_bytes, --test $test_bytes of $bytes bytes" >&2
    cat "$tmp/big.err" >&2
    exit 1
fi

# The report's speed is taken over the extra time the big run needed against a one-byte run of the
# same watch, which leaves out discovery and the wait for the first check.
awk -v bytes="$bytes" -v cat_s="$cat_s" -v small_s="$small_s" -v big_s="$big_s" \
    -v test_small_s="$test_small_s" -v test_big_s="$test_big_s" -v idle_kib="$idle_kib" \
    -v big_kib="$big_kib" -v test_big_kib="$test_big_kib" 'BEGIN {
    mib = bytes / 1048576
    cat_rate = mib / (cat_s > 0 ? cat_s : 0.01)
    report_s = big_s - small_s; if (report_s < 0.01) report_s = 0.01
    test_s = test_big_s - test_small_s; if (test_s < 0.01) test_s = 0.01
    printf "| measure (%d MiB of action output) | trevlin | baseline | ratio | goal |\n", mib
    printf "|---|---|---|---|---|\n"
    printf "| peak resident while the action writes, KiB (baseline: idle watch) | %d | %d | %.2fx | <= 2x |\n", big_kib, idle_kib, big_kib / idle_kib
    printf "| peak resident of --test, KiB (baseline: idle watch) | %d | %d | %.2fx | <= 2x |\n", test_big_kib, idle_kib, test_big_kib / idle_kib
    printf "| report written, MiB/s (baseline: cat into a file) | %.0f | %.0f | %.2fx | >= 0.5x |\n", mib / report_s, cat_rate, (mib / report_s) / cat_rate
    printf "| --test to a file, MiB/s (baseline: cat into a file) | %.0f | %.0f | %.2fx | >= 0.5x |\n", mib / test_s, cat_rate, (mib / test_s) / cat_rate
}'
