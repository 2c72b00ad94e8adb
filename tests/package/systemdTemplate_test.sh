#!/usr/bin/env bash
# The installed systemd template unit, trevlin-watch@.service: systemd-analyze verifies an
# instance of it without a complaint and rates its exposure (printed, and at most the bound
# below); then the instance's command line is run as systemd runs it: the assignments of a
# /etc/trevlin/NAME.conf-like file and PATH as its environment, "$NAME" split into words and
# "${NAME}" kept as one, standard error a file named by JOURNAL_STREAM as the journal's stream is.
# A watch of a sample runtime writes its report and logs with the journal's priorities; a stop
# of trevlin alone while its action runs (what KillMode=mixed does) lets the action finish.
#
# Usage: systemdTemplate_test.sh <prefix> <build-dir>
set -euo pipefail
export LC_ALL=C
prefix=$(cd "$1" && pwd)
build=$2
root=$(cd "$(dirname "$0")/../.." && pwd)
# The exposure systemd-analyze gives the unit may not grow past this (0 is best, 10 worst).
max_exposure=3.0

passed=0
failed=0
fail() {
    echo "FAIL: $*" >&2
    failed=$((failed + 1))
}
pass() {
    passed=$((passed + 1))
}

template=$prefix/lib/systemd/system/trevlin-watch@.service
[ -f "$template" ] || {
    echo "FAIL: no $template" >&2
    exit 1
}

work=$(mktemp -d "${TMPDIR:-/tmp}/trevlin-template-test.XXXXXX")
pid=""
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

# An instance, as systemd names it when it loads the template.
unit=$work/trevlin-watch@varn.service
cp "$template" "$unit"
grep -qx "ExecStart=$prefix/bin/trevlin watch --script .*" "$unit" && pass ||
    fail "the unit does not run the installed binary: $(grep ExecStart= "$unit")"
grep -qx "EnvironmentFile=/etc/trevlin/%i.conf" "$unit" && grep -qx "KillMode=mixed" "$unit" &&
    grep -qx "Type=simple" "$unit" && pass || fail "the unit lacks its main settings"

if ! command -v systemd-analyze >/dev/null; then
    fail "systemd-analyze is missing (scripts/setup.sh installs systemd)"
else
    # verify: exit status 0 and not one line about the unit.
    status=0
    # verify looks the unit's manual page up with man: the installed one.
    out=$(MANPATH=$prefix/share/man systemd-analyze verify "$unit" 2>&1) || status=$?
    complaints=$(grep -F "trevlin-watch@" <<<"$out" || true)
    [ "$status" -eq 0 ] && [ -z "$complaints" ] && pass ||
        fail "systemd-analyze verify ended with $status: $out"
    status=0
    out=$(systemd-analyze security --offline=true --no-pager "$unit" 2>&1) || status=$?
    exposure=$(sed -n 's/.*Overall exposure level for trevlin-watch@varn.service: \([0-9.]*\).*/\1/p' <<<"$out")
    echo "exposure of trevlin-watch@.service: ${exposure:-unknown} (at most $max_exposure)"
    [ -n "$exposure" ] && awk -v e="$exposure" -v m="$max_exposure" 'BEGIN { exit !(e <= m) }' &&
        pass || fail "systemd-analyze security ended with $status: $out"
fi

# The instance's configuration; RUNTIME names the runtime by its pid file and follows it when the
# binary knows how, by pid otherwise.
pid=$(TREVLIN_BUILD_DIR=$build "$root/scripts/sample-runtime.sh" start)
echo "$pid" >"$work/runtime.pid"
mkdir "$work/reports"
runtime="-p $pid"
if grep -q -- "--pid-file" <<<"$("$prefix/bin/trevlin" help watch --script)"; then
    runtime="--pid-file $work/runtime.pid --follow"
fi

# Runs the unit's ExecStart with the configuration $1 (KEY=VALUE lines) in the background, its
# standard error in $work/err as the journal's stream; sets watch to its pid.
start_instance() {
    local -A conf=()
    local line key
    while IFS= read -r line; do
        [[ -z $line || $line == \#* ]] && continue
        key=${line%%=*}
        conf[$key]=${line#*=}
    done <<<"$1"
    local execstart word name
    execstart=$(sed -n 's/^ExecStart=//p' "$unit")
    local -a words argv=() split
    read -r -a words <<<"$execstart"
    for word in "${words[@]}"; do
        case $word in
        '${'*'}')
            name=${word:2:${#word}-3}
            argv+=("${conf[$name]-}")
            ;;
        '$'*)
            # Split at blanks, quotes respected and then removed, as systemd splits "$NAME".
            name=${word:1}
            split=()
            if [ -n "${conf[$name]-}" ]; then
                mapfile -d '' split < <(xargs -r printf '%s\0' <<<"${conf[$name]}")
            fi
            argv+=("${split[@]}")
            ;;
        *) argv+=("$word") ;;
        esac
    done
    : >"$work/err"
    local stream
    stream=$(stat -L -c '%d:%i' "$work/err")
    env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        JOURNAL_STREAM="$stream" "${argv[@]}" </dev/null >"$work/out" 2>>"$work/err" &
    watch=$!
}

# Waits for the instance to end; sets status.
wait_instance() {
    status=0
    wait "$watch" || status=$?
    watch=""
}

# One report, then the end by the occurrence limit.
start_instance "RUNTIME=$runtime
TRIGGERS=thread>0
ACTION=echo fired <PID>
WORKDIR=$work/reports
OPTIONS=-c 1 -o 1"
wait_instance
reports=$(find "$work/reports" -name "watch_pid${pid}_00_*UTC.txt" | wc -l)
[ "$status" -eq 0 ] && [ "$reports" -eq 1 ] && pass ||
    fail "the instance ended with $status and wrote $reports reports: $(cat "$work/err")"
grep -q "^fired $pid$" "$work/reports"/watch_pid"${pid}"_00_*UTC.txt && pass ||
    fail "the report lacks the action's output"
if grep -qv '^<[3467]>' "$work/err" || grep -q $'\x1b' "$work/err"; then
    fail "a log line without its priority, or with colours: $(cat "$work/err")"
else
    pass
fi
grep -q '^<6>INFO\[[0-9]*\] Watching started\.' "$work/err" && pass ||
    fail "no info line for the start: $(cat "$work/err")"

# A --match text with a blank, quoted in RUNTIME, reaches trevlin as one argument.
if [[ $runtime == --pid-file* ]]; then
    last=$(tr '\0' '\n' <"/proc/$pid/cmdline" | tail -n 1)
    mkdir "$work/reports3"
    start_instance "RUNTIME=--match \"SampleRuntime $last\" --user $(id -un) --follow
TRIGGERS=thread>0
ACTION=echo matched <PID>
WORKDIR=$work/reports3
OPTIONS=-c 1 -o 1"
    wait_instance
    grep -qs "^matched $pid$" "$work/reports3"/watch_pid"${pid}"_00_*UTC.txt && pass ||
        fail "a quoted --match text: status $status: $(cat "$work/err")"
fi

# SIGTERM to trevlin alone while the action runs: the action ends by itself within its grace, the
# report holds all of its output, and the watch ends with status 0.
mkdir "$work/reports2"
printf '#!/bin/sh\necho started\nsleep 2\necho finished\n' >"$work/slow.sh"
chmod 0755 "$work/slow.sh"
start_instance "RUNTIME=$runtime
TRIGGERS=thread>0
ACTION=$work/slow.sh
WORKDIR=$work/reports2
OPTIONS=-c 1 -o 0"
deadline=$((SECONDS + 120))
until grep -qs "^started$" "$work/reports2"/watch_pid"${pid}"_00_*UTC.txt; do
    kill -0 "$watch" 2>/dev/null || break
    [ $SECONDS -lt $deadline ] || break
    sleep 0.1
done
kill -TERM "$watch"
wait_instance
report=$(ls "$work/reports2"/watch_pid"${pid}"_00_*UTC.txt 2>/dev/null | head -n 1 || true)
[ "$status" -eq 0 ] && [ -n "$report" ] && grep -q "^finished$" "$report" && pass ||
    fail "stopped while its action ran: status $status, report ${report:-none}: $(cat "$work/err")"

# The dumps' directory: made before the start, the runtime user's alone, reachable through the
# state directory (which others may pass through but not list).
grep -qx "StateDirectoryMode=0751" "$unit" && pass || fail "the state directory is not 0751"
pre=$(sed -n 's/^ExecStartPre=//p' "$unit")
case $pre in
'-+/usr/bin/install -d -o ${RUNTIME_USER} -m 0700 /var/lib/trevlin/%i/dumps') pass ;;
*) fail "the unit does not make the dumps' directory as expected: $pre" ;;
esac
if [ "$(id -u)" -eq 0 ]; then
    mkdir -m 0751 "$work/state"
    # As systemd runs it: "-" ignores a failure, "+" runs with full rights; %i is the instance.
    command=${pre#-+}
    command=${command//\$\{RUNTIME_USER\}/nobody}
    command=${command//\/var\/lib\/trevlin\/%i/$work/state}
    read -r -a words <<<"$command"
    "${words[@]}" && [ "$(stat -c '%U %a' "$work/state/dumps")" = "nobody 700" ] && pass ||
        fail "the dumps' directory is $(stat -c '%U %a' "$work/state/dumps" 2>&1)"
    # Again on a directory that exists with other rights: it is made the user's alone again.
    chmod 0777 "$work/state/dumps"
    "${words[@]}" && [ "$(stat -c '%U %a' "$work/state/dumps")" = "nobody 700" ] && pass ||
        fail "the dumps' directory is $(stat -c '%U %a' "$work/state/dumps" 2>&1) after a restart"
else
    echo "skipped: making the dumps' directory needs root"
fi

echo "systemd template: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
