#!/usr/bin/env bash
# Discovery with runtimes started through four different Java program words (the JDK's bin/java
# by absolute path, through a symbolic link, through PATH, and from a copy of the launcher's
# directory), each figure beside its baseline from the same run:
#   - `trevlin pids --script` against one `java -version` (its "-version" runs go side by side),
#     and against what it cannot avoid: the three words that lead to the JDK's launcher share one
#     run, the copy needs its own, so two launchers start at once;
#   - `trevlin pids`, which makes the update offer first (this build's service never resolves),
#     against `trevlin pids --script` (the offer and the listing share one discovery).
# The commands are run in turns, round after round, so that a change in the machine's load falls
# on all of them alike; the median of each is shown.
#   DISCOVERY_BENCH_RUNS   rounds (default 15)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${DISCOVERY_BENCH_RUNS:-15}
cmake --build build --target trevlin trevlin_sample_runtime >/dev/null

# Small JVMs: the benchmark is about discovery, not about the runtimes' own weight.
export SAMPLE_RUNTIME_JAVA_OPTS=${SAMPLE_RUNTIME_JAVA_OPTS:--Xmx32m -XX:+UseSerialGC -XX:TieredStopAtLevel=1}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/trevlin-bench-discovery.XXXXXX")
started=()
cleanup() {
    if [ ${#started[@]} -gt 0 ]; then
        scripts/sample-runtime.sh stop "${started[@]}"
    fi
    rm -rf "$tmp"
}
trap cleanup EXIT INT TERM

javac=$(command -v javac)
jdk=$(dirname "$(dirname "$(readlink -f "$javac")")")
java=$jdk/bin/java
# "java" on the search path is this JDK's launcher, under a word of its own.
export PATH=$jdk/bin:$PATH
ln -s "$java" "$tmp/java-link"
# A copy of the launcher's directory; the rest of the JDK is linked, so the copy finds its home.
mkdir "$tmp/jdk-copy"
for entry in "$jdk"/*; do
    [ "$(basename "$entry")" = bin ] || ln -s "$entry" "$tmp/jdk-copy/"
done
cp -r "$jdk/bin" "$tmp/jdk-copy/bin"
words=("$java" "$tmp/java-link" java "$tmp/jdk-copy/bin/java")

for word in "${words[@]}"; do
    started+=("$(SAMPLE_RUNTIME_JAVA=$word scripts/sample-runtime.sh start)")
done
listing=$(build/trevlin pids --script)
for pid in "${started[@]}"; do
    grep -q "^$pid 4.2.2 " <<<"$listing" ||
        { echo "bench_discovery: runtime $pid is not listed" >&2; exit 1; }
done
build/trevlin pids 2>&1 >/dev/null | grep -q "Version " ||
    { echo "bench_discovery: trevlin pids made no update offer" >&2; exit 1; }

version_one() { "$java" -version; }
version_each() {
    local word
    for word in "${words[@]}"; do "$word" -version; done
}
version_together() {
    local word
    for word in "${words[@]}"; do "$word" -version & done
    wait
}
# What discovery cannot avoid: one run per distinct launcher file (the JDK's and the copy's).
version_files() {
    "$java" -version &
    "$tmp/jdk-copy/bin/java" -version &
    wait
}
pids_script() { build/trevlin pids --script; }
pids_offer() { build/trevlin pids; }
cases=(version_one version_each version_together version_files pids_script pids_offer)

# The processor time (user + system) of one run of a command, in milliseconds.
cpu_ms() {
    /usr/bin/time -o "$tmp/cpu" -f "%U %S" "$@" >/dev/null 2>&1
    awk '{ printf "%.0f", ($1 + $2) * 1000 }' "$tmp/cpu"
}

# One line per run: "<case> <start> <end>", then "cpu_<case> <ms>" lines: the processor time
# shows the floor that the machine's cores put under running the Java launchers at once.
for ((i = 0; i < runs; i++)); do
    for c in "${cases[@]}"; do
        start=$EPOCHREALTIME
        "$c" >/dev/null 2>&1
        end=$EPOCHREALTIME
        echo "$c $start $end"
    done
    echo "cpu_java 0 $(cpu_ms "$java" -version)"
    echo "cpu_pids 0 $(cpu_ms build/trevlin pids --script)"
done | awk -v runs="$runs" -v procs="$(ls -d /proc/[0-9]* 2>/dev/null | wc -l)" -v cores="$(nproc)" '
/^cpu_/ { n[$1]++; t[$1, n[$1]] = $3; next }
{ n[$1]++; t[$1, n[$1]] = ($3 - $2) * 1000 }
function median(c,    i, j, k, v, m) {
    m = n[c]
    for (i = 1; i <= m; i++) { v[i] = t[c, i] }
    for (i = 2; i <= m; i++) { k = v[i]; for (j = i - 1; j >= 1 && v[j] > k; j--) { v[j + 1] = v[j] }; v[j + 1] = k }
    return m % 2 ? v[(m + 1) / 2] : (v[m / 2] + v[m / 2 + 1]) / 2
}
function row(name, ms, base, basename) {
    printf "| %-52s | %8.1f | %6.2fx %-22s |\n", name, ms, ms / base, basename
}
END {
    one = median("version_one"); script = median("pids_script")
    printf "median of %d rounds; %d processes on the machine; 4 runtimes, 4 Java program words\n", runs, procs
    printf "| %-52s | %8s | %-30s |\n", "case", "ms", "ratio"
    row("java -version", one, one, "of java -version")
    row("java -version of the 4 words, one after another", median("version_each"), one, "of java -version")
    row("java -version of the 4 words, at the same time", median("version_together"), one, "of java -version")
    row("java -version of the 2 launcher files at once", median("version_files"), one, "of java -version")
    row("trevlin pids --script", script, one, "of java -version")
    row("trevlin pids --script", script, median("version_files"), "of the 2 files at once")
    row("trevlin pids (update offer, service never resolves)", median("pids_offer"), script, "of pids --script")
    cpu = median("cpu_java")
    printf "processor time: java -version %.0f ms, pids --script %.0f ms (children included)\n", cpu, median("cpu_pids")
    printf "%d cores: four launchers at once take at least %.0f ms of wall time\n", cores, 4 * cpu / cores
    printf "goal: pids --script within 1.3x of java -version: %s\n", script <= 1.3 * one ? "met" : "missed"
    printf "goal: pids within 1.2x of pids --script: %s\n", median("pids_offer") <= 1.2 * script ? "met" : "missed"
}'
