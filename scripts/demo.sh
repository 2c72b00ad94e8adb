#!/usr/bin/env bash
# The demo: sets up and builds, starts the bundled sample runtime (a small JVM that trevlin takes
# for a Varn Runtime), lists it with `trevlin pids`, and stops what it started.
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
