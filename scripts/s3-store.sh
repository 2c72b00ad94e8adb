#!/usr/bin/env bash
# Installs the S3-compatible store the upload tests run on loopback (npm's s3rver, at the version
# tests/fixtures/s3/package-lock.json pins) into tests/fixtures/s3/node_modules. Quick when it is
# there already; without npm it says so and installs nothing (those tests then skip).
set -euo pipefail
cd "$(dirname "$0")/../tests/fixtures/s3"

if [ -x node_modules/.bin/s3rver ] && [ node_modules/.package-lock.json -nt package-lock.json ]; then
    exit 0
fi
if ! command -v npm >/dev/null; then
    echo "s3-store: npm is missing; the upload tests will skip" >&2
    exit 0
fi
npm ci --no-audit --no-fund --loglevel=error >&2
