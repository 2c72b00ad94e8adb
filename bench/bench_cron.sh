#!/usr/bin/env bash
# Cron next-fire-time cost per schedule, as a ratio against the every-second schedule measured in
# the same run (the least work the search can do).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --build build --target cron_bench >/dev/null
build/bench/cron_bench --benchmark_format=csv --benchmark_min_time=0.2 2>/dev/null |
    awk -F, '
        /^"nextFireTime\/|^"parse\// {
            gsub(/"/, "", $1)
            names[++n] = $1; times[n] = $4
            if ($1 == "nextFireTime/everySecond") { base = $4 }
        }
        END {
            printf "| %-32s | %12s | %15s |\n", "case", "ns per call", "vs every second"
            for (i = 1; i <= n; i++) {
                printf "| %-32s | %12.1f | %14.1fx |\n", names[i], times[i], times[i] / base
            }
        }'
