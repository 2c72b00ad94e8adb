#!/usr/bin/env bash
# Runs `pids` and one short real watch of the sample runtime under valgrind's memcheck: any memory
# error, or any definitely or indirectly lost block, fails. The watch asks a heap trigger that
# never fires (it reads the runtime's performance-data file) and then a one-second time trigger,
# with one occurrence, so it ends by itself after writing one report.
#
# Usage: tests/e2e/memcheck.sh <trevlin binary> <build dir>
set -euo pipefail
binary=$1
build=$2
root=$(cd "$(dirname "$0")/../.." && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/trevlin-memcheck.XXXXXX")
pid=""
cleanup() {
    [ -n "$pid" ] && "$root/scripts/sample-runtime.sh" stop "$pid" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

memcheck() {
    local name=$1
    shift
    if ! valgrind --tool=memcheck --error-exitcode=1 --leak-check=full \
        --errors-for-leak-kinds=definite,indirect --log-file="$work/$name.valgrind" \
        "$binary" "$@" >"$work/$name.out" 2>"$work/$name.err"; then
        echo "memcheck $name: failed" >&2
        cat "$work/$name.valgrind" "$work/$name.err" >&2
        return 1
    fi
    grep -E 'ERROR SUMMARY|definitely lost|indirectly lost' "$work/$name.valgrind" | sed "s/^==[0-9]*==/memcheck $name:/"
}

pid=$(TREVLIN_BUILD_DIR=$build "$root/scripts/sample-runtime.sh" start)

memcheck pids pids --script
grep -q "^$pid " "$work/pids.out" || { echo "pids did not list the runtime $pid" >&2; cat "$work/pids.out" >&2; exit 1; }

mkdir "$work/reports"
memcheck watch watch --script -p "$pid" -t "heap>100" -t time=1 -c 1 -o 1 -w "$work/reports" -a "echo <PID>"
ls "$work/reports"/watch_pid"${pid}"_00_*UTC.txt >/dev/null || { echo "the watch wrote no report" >&2; exit 1; }
