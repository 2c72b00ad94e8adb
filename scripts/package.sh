#!/usr/bin/env bash
# Builds the Debian package: a build with self-update off (a packaged trevlin is updated by the
# package manager), optimised with debug information and Debian's hardening flags as the test build
# is (so that ccache hands it the test build's objects; CPack strips the binary), warnings as
# errors, without tests and benchmarks, then CPack. Prints the package's path on the last line.
#
# Usage: scripts/package.sh [build-dir, default build-package [extra cmake arguments...]]
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${1:-build-package}
shift || true
scripts/setup.sh "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
    -DTREVLIN_SELF_UPDATE=OFF -DTREVLIN_UPLOAD=OFF \
    -DTREVLIN_TESTS=OFF -DTREVLIN_BENCH=OFF "$@"
cd "$build_dir"
rm -f trevlin_*.deb
cpack -G DEB >&2
ls "$PWD"/trevlin_*.deb
