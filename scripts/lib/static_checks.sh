#!/usr/bin/env bash
# cppcheck and clang-tidy over every source file of src/. clang-tidy reads
# each file alone (the builds compile them as unity sources), with the
# compile commands of a tree that is only configured (build-tidy/).
set -euo pipefail
cd "$(dirname "$0")/../.."

# passedByValue: the interfaces take strings and paths by value on purpose (one convention for all).
cppcheck --quiet --error-exitcode=1 --inline-suppr --std=c++17 --language=c++ \
    --enable=warning,performance,portability --suppress=missingIncludeSystem --suppress=passedByValue -I src src
cmake -S . -B build-tidy -DCMAKE_BUILD_TYPE=Release -DCMAKE_UNITY_BUILD=OFF -DVELKIN_TESTS=OFF >/dev/null
# Its "N warnings generated" lines count what it suppressed in system headers.
find src -name '*.cpp' | sort | xargs -P "$(nproc)" -n 1 sh -c '
    out=$(clang-tidy --quiet -p build-tidy "$0" 2>&1); status=$?
    printf "%s\n" "$out" | grep -v -e "^[0-9]* warnings generated\.$" -e "^$"
    exit $status'
