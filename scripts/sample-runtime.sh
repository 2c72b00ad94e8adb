#!/usr/bin/env bash
# Starts and stops the sample runtime (tests/fixtures/sampleRuntime), a small JVM that trevlin
# takes for a Varn Runtime, for the demo and the benchmarks.
#
#   scripts/sample-runtime.sh start [knobs...]   starts one detached; prints its pid once ready
#   scripts/sample-runtime.sh stop <pid>...      stops them (SIGTERM, SIGKILL after 15 s)
#
# Knobs are passed to the program as they are: --threads=N --busy=N --heap=F --listeners=N
# --connections=N --close-wait=N --udp=N (see tests/fixtures/sampleRuntime/src/SampleRuntime.java).
# Environment: SAMPLE_RUNTIME_JAVA_OPTS (default -Xmx64m), SAMPLE_RUNTIME_HOME (default the fixture
# home), TREVLIN_BUILD_DIR (default build; the classes go to <build>/sampleRuntime/classes), JAVA_HOME
# (default: the JDK of the javac on the search path), SAMPLE_RUNTIME_JAVA (the program word that
# starts the runtime, first on its command line; default <JDK>/bin/java; a bare name is looked up
# on the search path), SAMPLE_RUNTIME_PID_FILE (when set, the pid and a line break are written to
# this file once the runtime is ready, through a rename, as a service writes its pid file).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
fixture=$root/tests/fixtures/sampleRuntime

die() {
    echo "sample-runtime: $*" >&2
    exit 1
}

jdk_bin() {
    if [ -n "${JAVA_HOME:-}" ]; then
        echo "$JAVA_HOME/bin"
    else
        local javac
        javac=$(command -v javac) || die "javac not found (run scripts/setup.sh)"
        dirname "$(readlink -f "$javac")"
    fi
}

# True while the pid is a live sample runtime (a zombie has an empty command line).
is_sample_runtime() {
    tr '\0' ' ' <"/proc/$1/cmdline" 2>/dev/null | grep -q ' SampleRuntime '
}

start() {
    local bin build classes home dir deadline pid launcher
    bin=$(jdk_bin)
    build=${TREVLIN_BUILD_DIR:-$root/build}
    classes=$build/sampleRuntime/classes
    if [ ! -e "$classes/SampleRuntime.class" ] ||
        [ "$fixture/src/SampleRuntime.java" -nt "$classes/SampleRuntime.class" ]; then
        mkdir -p "$classes"
        "$bin/javac" -d "$classes" "$fixture/src/SampleRuntime.java"
    fi
    home=${SAMPLE_RUNTIME_HOME:-$fixture/home}
    dir=$(mktemp -d "${TMPDIR:-/tmp}/trevlin-sample-runtime.XXXXXX")
    # shellcheck disable=SC2086 # the options are a word list on purpose
    setsid "${SAMPLE_RUNTIME_JAVA:-$bin/java}" "-Dvarn.home=$home" ${SAMPLE_RUNTIME_JAVA_OPTS:--Xmx64m} \
        -cp "$classes" SampleRuntime "$@" "--ready-file=$dir/ready" \
        </dev/null >"$dir/output.log" 2>&1 &
    launcher=$!
    deadline=$((SECONDS + 120))
    until [ -s "$dir/ready" ]; do
        if ! kill -0 "$launcher" 2>/dev/null; then
            cat "$dir/output.log" >&2
            rm -rf "$dir"
            die "the sample runtime ended before it was ready"
        fi
        if [ $SECONDS -ge $deadline ]; then
            kill -KILL "$launcher" 2>/dev/null || true
            cat "$dir/output.log" >&2
            rm -rf "$dir"
            die "the sample runtime was not ready in 120 s"
        fi
        sleep 0.05
    done
    pid=$(sed -n 's/^ready pid=\([0-9]*\).*/\1/p' "$dir/ready")
    [ -n "$pid" ] || die "unreadable ready line: $(cat "$dir/ready")"
    # Keep the output where stop can find and remove it.
    mv "$dir" "${TMPDIR:-/tmp}/trevlin-sample-runtime-$pid"
    if [ -n "${SAMPLE_RUNTIME_PID_FILE:-}" ]; then
        echo "$pid" >"$SAMPLE_RUNTIME_PID_FILE.new"
        mv -f "$SAMPLE_RUNTIME_PID_FILE.new" "$SAMPLE_RUNTIME_PID_FILE"
    fi
    echo "$pid"
}

stop() {
    local pid deadline
    [ $# -gt 0 ] || die "usage: $0 stop <pid>..."
    for pid in "$@"; do
        [[ $pid =~ ^[0-9]+$ ]] || die "not a pid: $pid"
        # Only ever signal a sample runtime, never whatever else took the number.
        if is_sample_runtime "$pid"; then
            kill -TERM "$pid" 2>/dev/null || true
            deadline=$((SECONDS + 15))
            while is_sample_runtime "$pid" && [ $SECONDS -lt $deadline ]; do
                sleep 0.05
            done
            if is_sample_runtime "$pid"; then
                kill -KILL "$pid" 2>/dev/null || true
            fi
        fi
        rm -rf "${TMPDIR:-/tmp}/trevlin-sample-runtime-$pid"
    done
}

case "${1:-}" in
start) shift; start "$@" ;;
stop) shift; stop "$@" ;;
*) die "usage: $0 start [knobs...] | stop <pid>..." ;;
esac
