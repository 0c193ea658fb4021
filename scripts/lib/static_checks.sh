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
# A file is read again only when it, a header of src/, the configuration,
# the build options or an installed package changed since it last passed:
# the same input gives the same findings.
cache=build-tidy/passed
mkdir -p "$cache"
common=$( (dpkg-query -W -f '${Package}:${Architecture} ${Version}\n' | sort
           cat .clang-tidy CMakeLists.txt build-tidy/CMakeCache.txt
           find src -name '*.h' | sort | xargs cat) | sha256sum | cut -c1-64)
export cache common
# Its "N warnings generated" lines count what it suppressed in system headers.
find src -name '*.cpp' | sort | xargs -P "$(nproc)" -n 1 sh -c '
    key=$( (echo "$common"; cat "$0") | sha256sum | cut -c1-64)
    stamp="$cache/$(echo "$0" | tr / _)"
    [ "$(cat "$stamp" 2>/dev/null)" = "$key" ] && exit 0
    out=$(clang-tidy --quiet -p build-tidy "$0" 2>&1); status=$?
    out=$(printf "%s\n" "$out" | grep -v -e "^[0-9]* warnings generated\.$" -e "^$")
    [ -z "$out" ] || printf "%s\n" "$out"
    [ "$status" -ne 0 ] || [ -n "$out" ] || echo "$key" >"$stamp"
    exit $status'
