#!/usr/bin/env bash
# The Debian package: scripts/package.sh builds it; dpkg-deb shows its control fields (name,
# version, dependencies read from the shared libraries, a description) and its files; extracted
# into a temporary directory, its binary says where its updates come from, asks no update service,
# and lists a running sample runtime; its manual page renders without warnings.
#
# Usage: deb_test.sh <package-build-dir> <build-dir>
set -euo pipefail
export LC_ALL=C
package_build=$1
build=$2
root=$(cd "$(dirname "$0")/../.." && pwd)

passed=0
failed=0
fail() {
    echo "FAIL: $*" >&2
    failed=$((failed + 1))
}
pass() {
    passed=$((passed + 1))
}

deb=$("$root/scripts/package.sh" "$package_build" | tail -n 1)
[ -f "$deb" ] || {
    echo "FAIL: scripts/package.sh made no package ($deb)" >&2
    exit 1
}

work=$(mktemp -d "${TMPDIR:-/tmp}/trevlin-deb-test.XXXXXX")
pid=""
cleanup() {
    if [ -n "$pid" ]; then
        "$root/scripts/sample-runtime.sh" stop "$pid"
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# Control fields.
field() {
    dpkg-deb --field "$deb" "$1"
}
version=$(sed -n 's/^project(trevlin VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[ "$(field Package)" = trevlin ] && pass || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] && pass || fail "Version: $(field Version), expected $version"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] && pass ||
    fail "Architecture: $(field Architecture)"
depends=$(field Depends)
# What the binary links, as dpkg-shlibdeps names it: the C and C++ runtimes, fmt, curl, OpenSSL.
for library in libc6 libstdc++6 libgcc-s1 libfmt9 libcurl4 libssl3; do
    [[ ", $depends," == *", $library "* || ", $depends," == *", $library,"* ]] && pass ||
        fail "Depends lacks $library: $depends"
done
description=$(field Description)
grep -q "^watches a Varn Runtime process" <<<"$description" && pass ||
    fail "Description: $description"
# A summary line, then the long description, whose lines are no pieces of a CMake list.
grep -q "^ *trevlin watches one running Varn Runtime" <<<"$description" &&
    ! grep -q '^ *;' <<<"$description" && pass || fail "long description: $description"

# Files: exactly these, and the binary executable by everyone.
contents=$(dpkg-deb --contents "$deb")
files=$(awk '$1 !~ /^d/ { print $6 }' <<<"$contents" | sort)
expected="./usr/bin/trevlin
./usr/share/bash-completion/completions/trevlin
./usr/share/doc/trevlin/README.md
./usr/share/man/man1/trevlin.1
./usr/share/zsh/vendor-completions/_trevlin"
[ "$files" = "$expected" ] && pass || fail "files in the package:
$files"
grep -qE '^-rwxr-xr-x root/root .* \./usr/bin/trevlin$' <<<"$contents" && pass ||
    fail "usr/bin/trevlin is not root's 0755: $(grep bin/trevlin <<<"$contents")"

# The extracted binary.
dpkg-deb --extract "$deb" "$work/root"
trevlin=$work/root/usr/bin/trevlin
out=$("$trevlin" --version)
grep -qx "trevlin version $version" <<<"$out" && grep -qx "Updates of this build come from the system's package manager." <<<"$out" &&
    pass || fail "--version printed: $out"
# update: one info line, exit 0, nothing else logged.
status=0
err=$("$trevlin" update 2>&1 >/dev/null) || status=$?
[ "$status" -eq 0 ] && [ "$(wc -l <<<"$err")" -eq 1 ] &&
    grep -q "INFO.*Updates of this build come from the system's package manager." <<<"$err" && pass ||
    fail "update ended with $status and logged: $err"

pid=$(TREVLIN_BUILD_DIR=$build "$root/scripts/sample-runtime.sh" start)
status=0
out=$("$trevlin" pids --script 2>"$work/err") || status=$?
home=$root/tests/fixtures/sampleRuntime/home
[ "$status" -eq 0 ] && grep -qx "$pid 4.2.2 $home" <<<"$out" && pass ||
    fail "pids ended with $status and printed: $out $(cat "$work/err")"
# Without --script a self-updating build would make its offer here; this one asks nothing.
out=$("$trevlin" pids 2>"$work/err")
grep -qx "$pid 4.2.2 $home" <<<"$out" && ! grep -q "Version $version" "$work/err" && pass ||
    fail "pids without --script: $out $(cat "$work/err")"

page=$work/root/usr/share/man/man1/trevlin.1
warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
[ -z "$warnings" ] && pass || fail "the packaged manual page warns: $warnings"

echo "deb: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
