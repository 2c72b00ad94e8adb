#!/usr/bin/env bash
# Checks the tree's habits: every C++ file is formatted as .clang-format says, and only the Linux
# platform layer includes operating-system headers (the rest of the program reaches the OS through
# platform/).
set -euo pipefail
cd "$(dirname "$0")/.."

status=0

mapfile -t sources < <(git ls-files '*.cpp' '*.hpp' '*.h')
if ! clang-format --dry-run --Werror "${sources[@]}"; then
    echo "check: files above are not formatted; run: clang-format -i \$(git ls-files '*.cpp' '*.hpp')" >&2
    status=1
fi

# A header named "<something>.h" that no library below provides is an OS (or C) header.
libraries='fmt/|CLI/|curl/|openssl/|nlohmann/|tl/|gtest/|gmock/|benchmark/|httplib\.h'
if git grep -nE '^\s*#\s*include\s*<[^>]+\.h>' -- cmd processlocator selfupdater util watcher \
    platform ':!platform/linux' trevlin.cpp | grep -vE "<($libraries)"; then
    echo "check: the includes above belong in platform/linux/" >&2
    status=1
fi

exit $status
