#!/usr/bin/env bash
# The systemd unit of the README, run as systemd runs it: its Environment= lines and nothing else
# but PATH, its ExecStart= command line (with "$$" read as "$"), the installed binary in place of
# /usr/bin/trevlin, a temporary pid file that holds a sample runtime's pid in place of the
# runtime's, and a temporary work directory. The runtime is stopped and started again under the
# watch, which goes on with the new process; systemd's stop, SIGTERM to the main process, ends the
# watch with status 0 and a log without colour escapes.
#
# Usage: systemd_test.sh <prefix> <build-dir>
set -euo pipefail
prefix=$(cd "$1" && pwd)
build=$2
root=$(cd "$(dirname "$0")/../.." && pwd)

fail() {
    echo "FAIL: $*" >&2
    echo "systemd: 0 passed, 1 failed"
    exit 1
}

# The first ini block after the heading "## Running under systemd".
unit=$(awk '/^## Running under systemd/ { found = 1 } found && /^```ini/ { inside = 1; next }
    inside && /^```/ { exit } inside { print }' "$root/README.md")
[ -n "$unit" ] || fail "no unit in the README"
grep -qx "Type=simple" <<<"$unit" || fail "the unit is not Type=simple"
execstart=$(sed -n 's/^ExecStart=//p' <<<"$unit")
grep -q -- "--script" <<<"$execstart" || fail "the unit's watch lacks --script"
pidfile_in_unit=$(grep -o '/run/[^ )"]*\.pid' <<<"$execstart")
[ -n "$pidfile_in_unit" ] || fail "the unit reads no pid file under /run"

work=$(mktemp -d "${TMPDIR:-/tmp}/trevlin-systemd-test.XXXXXX")
pid=""
first=""
watch=""
cleanup() {
    if [ -n "$watch" ]; then
        kill -KILL "$watch" 2>/dev/null || true
    fi
    if [ -n "$pid" ]; then
        "$root/scripts/sample-runtime.sh" stop "$pid"
    fi
    rm -rf "$work"
}
trap cleanup EXIT
start_runtime() {
    SAMPLE_RUNTIME_PID_FILE=$work/runtime.pid TREVLIN_BUILD_DIR=$build \
        "$root/scripts/sample-runtime.sh" start
}
pid=$(start_runtime)
mkdir "$work/reports" "$work/textfile"

# Waits until the watch's log holds the pattern.
wait_for_log() {
    local deadline=$((SECONDS + 120))
    until grep -q "$1" "$work/err"; do
        kill -0 "$watch" 2>/dev/null || fail "the watch ended early: $(cat "$work/err")"
        [ $SECONDS -lt $deadline ] || fail "no \"$1\" in 120 s: $(cat "$work/err")"
        sleep 0.1
    done
}

command=${execstart//\$\$/\$}
command=${command//\/usr\/bin\/trevlin/$prefix/bin/trevlin}
command=${command//$pidfile_in_unit/$work/runtime.pid}
command=${command//\/var\/lib\/trevlin/$work/reports}
command=${command//\/var\/lib\/prometheus\/node-exporter/$work/textfile}
environment=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin)
while read -r assignment; do
    environment+=("$assignment")
done < <(sed -n 's/^Environment=//p' <<<"$unit")
# systemd splits the line into words by its quoting rules, which for this line are the shell's.
eval "set -- $command"
env -i "${environment[@]}" "$@" </dev/null >"$work/out" 2>"$work/err" &
watch=$!

wait_for_log "Watching started."
# The runtime's service restarts it: the watch waits and goes on with the new process.
first=$pid
"$root/scripts/sample-runtime.sh" stop "$pid"
pid=""
wait_for_log "Process $first has ended: "
pid=$(start_runtime)
wait_for_log "Watching process $pid (was $first)"
kill -TERM "$watch"
status=0
wait "$watch" || status=$?
watch=""
[ "$status" -eq 0 ] || fail "the watch ended with status $status: $(cat "$work/err")"
grep -q "Stop watching PID $pid\. Number of executions 0\." "$work/err" ||
    fail "no stop line for $pid: $(cat "$work/err")"
grep -q "Process ID $first " "$work/err" || fail "the watch did not watch $first: $(cat "$work/err")"
grep -q "Process ID $pid " "$work/err" || fail "the watch did not watch $pid: $(cat "$work/err")"
if grep -q $'\x1b' "$work/err"; then
    fail "the log has colour escapes"
fi
grep -q "^INFO\[" "$work/err" || fail "the log lines changed: $(cat "$work/err")"
grep -qx "trevlin_up 0" "$work/textfile/trevlin.prom" ||
    fail "no metrics file at the end: $(cat "$work/textfile/trevlin.prom" 2>&1)"
echo "systemd: 1 passed, 0 failed"
