#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the benchmarks, the demo and the package
# need, then configures and builds, with compiler warnings as errors. Quick when everything is
# already there.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
    build-essential g++ cmake ninja-build pkg-config
    libcli11-dev libfmt-dev libexpected-dev nlohmann-json3-dev
    libcurl4-openssl-dev libssl-dev libcpp-httplib-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    clang clang-format libclang-rt-14-dev valgrind
    openjdk-17-jdk-headless openssl ca-certificates
    iproute2 procps util-linux mount e2fsprogs ccache
    dpkg-dev file groff-base man-db bash-completion zsh lintian systemd
    libinih-dev python3-botocore
    strace
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done
# The S3 store of the upload tests runs on node; a node that comes with its own npm needs no other.
command -v npm >/dev/null || missing+=(nodejs npm)
if [ ${#missing[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    echo "setup: installing ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The S3 store of the upload tests.
scripts/s3-store.sh

# Usage: scripts/setup.sh [build-dir [extra cmake arguments...]]
build_dir=${1:-build}
shift || true
# ccache lets several checkouts of the tree, and builds in several directories of one checkout
# (the package's build reuses the test build's objects), share compiled objects: paths are hashed
# relative to the base directory, and the build directory is left out of the hash of a build with
# debug information (which may then name another build directory as where it was compiled).
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(dirname "$PWD")}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTREVLIN_WERROR=ON \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache "$@" >/dev/null
cmake --build "$build_dir"
