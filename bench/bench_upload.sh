#!/usr/bin/env bash
# What --upload costs a watch whose action leaves a 150 MB companion (a heap dump): trevlin's peak
# resident memory (against the same watch without --upload) and the speed of the upload (against
# the curl program putting the same file, signed the same way, into the same store), measured in
# the same run against npm's s3rver on loopback (scripts/s3-store.sh installs it).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TREVLIN_BENCH_BUILD:-build}
bytes=${TREVLIN_BENCH_UPLOAD_BYTES:-157286400}
s3rver=tests/fixtures/s3/node_modules/.bin/s3rver
cmake --build "$build" --target trevlin >/dev/null
trevlin=$build/trevlin
scripts/s3-store.sh
if [ ! -x "$s3rver" ]; then
    echo "bench_upload: s3rver is not installed; skipped" >&2
    exit 0
fi

source bench/common.sh
mkdir "$tmp/home" "$tmp/plain" "$tmp/upload" "$tmp/store"
start_target bash -c 'sleep 600; :' java "-Dvarn.home=$tmp/home"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$s3rver" -d "$tmp/store" -a 127.0.0.1 -p "$port" --silent --configure-bucket bench &
store=$!
trap 'kill $store 2>/dev/null || true; wait $store 2>/dev/null || true; bench_cleanup' EXIT
for _ in $(seq 300); do
    curl -sf "http://127.0.0.1:$port/bench" >/dev/null && break
    sleep 0.1
done
export AWS_ACCESS_KEY_ID=S3RVER AWS_SECRET_ACCESS_KEY=S3RVER
cat >"$tmp/dump.sh" <<SCRIPT
#!/bin/sh
head -c $bytes /dev/zero > "\${TREVLIN_REPORT%.txt}.hprof"
SCRIPT
chmod 700 "$tmp/dump.sh"

# Prints "<elapsed seconds> <peak resident KiB>" of a command.
measure() {
    local name=$1
    shift
    /usr/bin/time -f "%e %M" -o "$tmp/$name.time" "$@" >"$tmp/$name.out" 2>"$tmp/$name.err" || true
    tail -n 1 "$tmp/$name.time"
}
watch=("$trevlin" watch --script -p "$target" -c 1 -o 1 -t time=1 -a "$tmp/dump.sh")
read -r plain_s plain_kib < <(measure plain "${watch[@]}" -w "$tmp/plain")
read -r upload_s upload_kib < <(measure upload "${watch[@]}" -w "$tmp/upload" \
    --upload s3://bench/run --upload-endpoint "http://127.0.0.1:$port")
if ! grep -q "($bytes bytes)" "$tmp/upload.err"; then
    echo "bench_upload: the dump was not uploaded" >&2
    cat "$tmp/upload.err" >&2
    exit 1
fi
dump=$(ls "$tmp"/plain/*.hprof)
hash=$(sha256sum "$dump" | cut -d' ' -f1)
read -r curl_s _ < <(measure curl curl -sf --aws-sigv4 aws:amz:us-east-1:s3 \
    --user S3RVER:S3RVER -H "x-amz-content-sha256: $hash" -T "$dump" \
    "http://127.0.0.1:$port/bench/curl/dump.hprof")

awk -v bytes="$bytes" -v plain_s="$plain_s" -v plain_kib="$plain_kib" -v upload_s="$upload_s" \
    -v upload_kib="$upload_kib" -v curl_s="$curl_s" 'BEGIN {
    mib = bytes / 1048576
    sent_s = upload_s - plain_s; if (sent_s < 0.01) sent_s = 0.01
    if (curl_s < 0.01) curl_s = 0.01
    printf "| measure (a %d MiB companion) | trevlin | baseline | ratio | goal |\n", mib
    printf "|---|---|---|---|---|\n"
    printf "| peak resident, KiB (baseline: the watch without --upload) | %d | %d | %.2fx | < 64 MiB |\n", upload_kib, plain_kib, upload_kib / plain_kib
    printf "| upload (hash, then multipart), MiB/s (baseline: curl -T, one PUT) | %.0f | %.0f | %.2fx | |\n", mib / sent_s, mib / curl_s, (mib / sent_s) / (mib / curl_s)
}'
