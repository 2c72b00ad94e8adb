#!/usr/bin/env bash
# The Debian package: scripts/package.sh builds it; lintian finds no error and no warning in it;
# dpkg-deb shows its control fields (name, version, dependencies read from the shared libraries,
# none on libcurl or OpenSSL, a suggested JDK, a description in lines of at most 80 characters)
# and its files; extracted into a temporary directory, its binary is hardened as dpkg-buildflags
# asks (immediate binding, full RELRO, fortified functions, position independent), says where its
# updates come from, asks no update service, lists a running sample runtime (also as JSON); its
# manual page renders without warnings, its example helper is the README's, and its unit runs
# the installed binary.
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
# What the binary links, as dpkg-shlibdeps names it: the C and C++ runtimes and fmt; no libcurl
# or OpenSSL, which only the update code that this build leaves out uses.
for library in libc6 libstdc++6 libgcc-s1 libfmt9; do
    [[ ", $depends," == *", $library "* || ", $depends," == *", $library,"* ]] && pass ||
        fail "Depends lacks $library: $depends"
done
grep -qE 'libcurl|libssl' <<<"$depends" && fail "Depends names libcurl or OpenSSL: $depends" || pass
[ "$(field Suggests)" = "default-jdk-headless | java-sdk-headless" ] && pass ||
    fail "Suggests: $(field Suggests)"
description=$(field Description)
grep -q "^watches a Varn Runtime process" <<<"$description" && pass ||
    fail "Description: $description"
# A summary line, then the long description, whose lines are no pieces of a CMake list.
grep -q "^ *trevlin watches one running Varn Runtime" <<<"$description" &&
    ! grep -q '^ *;' <<<"$description" && pass || fail "long description: $description"
awk 'length > 80 { bad = 1 } END { exit bad }' <<<"$description" && pass ||
    fail "a description line is longer than 80 characters: $description"

# lintian, as Debian's archive runs it, finds nothing to complain about (information and pedantic
# notes aside).
lintian_out=$(lintian --fail-on error,warning "$deb" 2>&1) &&
    ! grep -qE '^[EW]: ' <<<"$lintian_out" && pass || fail "lintian: $lintian_out"

# Files: exactly these, and the binary executable by everyone.
contents=$(dpkg-deb --contents "$deb")
files=$(awk '$1 !~ /^d/ { print $6 }' <<<"$contents" | sort)
expected="./usr/bin/trevlin
./usr/lib/systemd/system/trevlin-watch@.service
./usr/share/bash-completion/completions/trevlin
./usr/share/doc/trevlin/README.md
./usr/share/doc/trevlin/changelog.gz
./usr/share/doc/trevlin/copyright
./usr/share/doc/trevlin/examples/trevlin-heap-dump
./usr/share/doc/trevlin/examples/varn.conf
./usr/share/man/man1/trevlin.1.gz
./usr/share/zsh/vendor-completions/_trevlin"
[ "$files" = "$expected" ] && pass || fail "files in the package:
$files"
grep -qE '^-rwxr-xr-x root/root .* \./usr/bin/trevlin$' <<<"$contents" && pass ||
    fail "usr/bin/trevlin is not root's 0755: $(grep bin/trevlin <<<"$contents")"

# The extracted binary, hardened: immediate binding with read-only relocations, fortified libc
# calls, position independent.
dpkg-deb --extract "$deb" "$work/root"
trevlin=$work/root/usr/bin/trevlin
dynamic=$(readelf -d "$trevlin")
headers=$(readelf -lW "$trevlin")
grep -qE 'FLAGS.* NOW|BIND_NOW' <<<"$dynamic" && grep -q GNU_RELRO <<<"$headers" && pass ||
    fail "no full RELRO with immediate binding: $dynamic"
grep -q 'FLAGS_1.* PIE' <<<"$dynamic" && pass || fail "not position independent: $dynamic"
symbols=$(readelf --dyn-syms -W "$trevlin")
grep -qE ' __[a-z_]+_chk(@|$)' <<<"$symbols" && pass || fail "no fortified function is called"
grep -qE 'NEEDED.*(libcurl|libssl|libcrypto)' <<<"$dynamic" &&
    fail "the binary links libcurl or OpenSSL: $dynamic" || pass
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

# JSON for scripts: the array alone, with the runtime's object in it (a member a line).
out=$("$trevlin" pids --json 2>"$work/err") && [ "$(head -n 1 <<<"$out")" = "[" ] &&
    [ "$(tail -n 1 <<<"$out")" = "]" ] && grep -qx $'\t"pid": '"$pid," <<<"$out" && pass ||
    fail "pids --json printed: $out $(cat "$work/err")"

page=$work/root/usr/share/man/man1/trevlin.1.gz
warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
[ -z "$warnings" ] && pass || fail "the packaged manual page warns: $warnings"
# (the page marks where a path may be broken with "\:")
grep -qF "/usr/share/doc/trevlin/README.md" <<<"$(zcat "$page" | sed 's/\\://g')" && pass ||
    fail "the manual page does not name the installed README"

# The example helper is the README's script, executable; the unit runs the package's binary.
readme_helper=$(awk '/^### A heap dump on every firing/ { found = 1 }
    found && /^```sh/ { inside = 1; next } inside && /^```/ { exit } inside { print }' \
    "$root/README.md")
[ "$readme_helper" = "$(cat "$work/root/usr/share/doc/trevlin/examples/trevlin-heap-dump")" ] &&
    [ -x "$work/root/usr/share/doc/trevlin/examples/trevlin-heap-dump" ] && pass ||
    fail "the installed heap-dump helper is not the README's"
grep -qx 'ExecStart=/usr/bin/trevlin watch --script .*' \
    "$work/root/usr/lib/systemd/system/trevlin-watch@.service" && pass ||
    fail "the unit does not run /usr/bin/trevlin"

echo "deb: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
