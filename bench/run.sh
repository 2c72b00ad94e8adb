#!/usr/bin/env bash
# Runs every benchmark of the project and prints its figures, each with its ratio against a
# baseline measured in the same run. Each bench/bench_*.sh prints its own table rows.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build >/dev/null
status=0
for b in bench/bench_*.sh; do
    [ -e "$b" ] || continue
    echo "== $(basename "$b" .sh)"
    "$b" || status=1
    echo
done
exit $status
