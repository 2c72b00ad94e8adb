#!/usr/bin/env bash
# The demo: sets up and builds, starts the bundled sample runtime (a small JVM that trevlin takes
# for a Varn Runtime), lists it with `trevlin pids`, then watches it with a time trigger that takes
# a thread dump with the JDK's jcmd a few seconds later, shows the report file, and stops what it
# started.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh build

pid=""
cleanup() {
    if [ -n "$pid" ]; then
        scripts/sample-runtime.sh stop "$pid"
    fi
}
trap cleanup EXIT
trap "exit 130" INT TERM

echo "demo: starting the sample runtime"
pid=$(scripts/sample-runtime.sh start)
echo "demo: sample runtime running as pid $pid"

echo "demo: build/trevlin pids"
build/trevlin pids

reports=build/demo-reports
mkdir -p "$reports"
echo "demo: build/trevlin watch -p $pid -t time=3 -a \"jcmd <PID> Thread.print\" -w $reports"
build/trevlin watch -p "$pid" -t time=3 -a "jcmd <PID> Thread.print" -w "$reports"

report=$(ls -t "$reports"/watch_pid"$pid"_00_*UTC.txt | head -n 1)
echo "demo: report file $report (first 40 lines):"
head -n 40 "$report"
