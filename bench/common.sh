# Sourced by the benchmark scripts: a private temporary directory ($tmp) and one background process
# that stands in for a watched runtime ($target, once start_target has run), both gone when the
# script ends.
tmp=$(mktemp -d)
target=
bench_cleanup() {
    if [ -n "$target" ]; then
        kill "$target" 2>/dev/null || true
        wait "$target" 2>/dev/null || true
    fi
    rm -rf "$tmp"
}
trap bench_cleanup EXIT

# Starts the stand-in: the command, in the background.
start_target() {
    "$@" &
    target=$!
}
