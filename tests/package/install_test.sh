#!/usr/bin/env bash
# `cmake --install` of a build into a fresh prefix puts exactly the binary, the compressed manual
# page, the bash and zsh completion, the systemd template unit (naming the installed binary) and
# the documentation with its examples in their standard places, and the installed binary runs.
# The other package.* tests use this prefix.
#
# Usage: install_test.sh <build-dir> <prefix>
set -euo pipefail
export LC_ALL=C
build=$1
prefix=$2

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

rm -rf "$prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null

expected="bin/trevlin
lib/systemd/system/trevlin-watch@.service
share/bash-completion/completions/trevlin
share/doc/trevlin/README.md
share/doc/trevlin/changelog.gz
share/doc/trevlin/copyright
share/doc/trevlin/examples/trevlin-heap-dump
share/doc/trevlin/examples/varn.conf
share/man/man1/trevlin.1.gz
share/zsh/vendor-completions/_trevlin"
# A licence file is installed beside the README when the tree has one.
for licence in LICENSE LICENSE.md LICENSE.txt LICENCE LICENCE.md COPYING; do
    if [ -e "$(dirname "$0")/../../$licence" ]; then
        expected=$(printf '%s\nshare/doc/trevlin/%s' "$expected" "$licence" | sort)
    fi
done
installed=$(cd "$prefix" && find . -type f | sed 's|^\./||' | sort)
[ "$installed" = "$expected" ] || fail "installed files:
$installed
expected:
$expected"
[ -x "$prefix/bin/trevlin" ] || fail "bin/trevlin is not executable"
cmp -s "$(dirname "$0")/../../README.md" "$prefix/share/doc/trevlin/README.md" ||
    fail "the installed README differs from the tree's"

version=$("$prefix/bin/trevlin" --version)
grep -qx "trevlin version [0-9.]*" <<<"$version" || fail "--version printed: $version"
grep -q "^\.TH TREVLIN 1 .*\"trevlin ${version##* }\"" <<<"$(zcat "$prefix/share/man/man1/trevlin.1.gz")" ||
    fail "the manual page does not name version ${version##* }"
grep -q "^trevlin (${version##* }) " <<<"$(zcat "$prefix/share/doc/trevlin/changelog.gz" | sed -n 1p)" ||
    fail "the changelog does not start with version ${version##* }"
grep -qx "ExecStart=$prefix/bin/trevlin watch .*" "$prefix/lib/systemd/system/trevlin-watch@.service" ||
    fail "the unit does not run $prefix/bin/trevlin"
echo "install: 1 passed, 0 failed"
