#!/usr/bin/env bash
# cppcheck and clang-tidy over every source file of src/, with the compile
# commands of trees that are only configured: build-tidy/ (each file alone)
# and build-tidy/unity/ (the unity sources the builds compile: each holds
# several files of src/, so their headers are parsed once for all of them).
# The static analyzer looks only at what the file it is given defines, so its
# checks read each file alone; the other checks read the unity sources.
set -euo pipefail
cd "$(dirname "$0")/../.."

# passedByValue: the interfaces take strings and paths by value on purpose (one convention for all).
cppcheck --quiet --error-exitcode=1 --inline-suppr --std=c++17 --language=c++ \
    --enable=warning,performance,portability --suppress=missingIncludeSystem --suppress=passedByValue -I src src
cmake -S . -B build-tidy -DCMAKE_BUILD_TYPE=Release -DCMAKE_UNITY_BUILD=OFF -DVELKIN_TESTS=OFF >/dev/null
cmake -S . -B build-tidy/unity -DCMAKE_BUILD_TYPE=Release -DCMAKE_UNITY_BUILD=ON -DVELKIN_TESTS=OFF >/dev/null
# A source is read again only when it (a unity source: one of its files), a
# header of src/, the configuration, the build options or an installed
# package changed since it last passed: the same input gives the same findings.
cache=build-tidy/passed
mkdir -p "$cache"
common=$( (dpkg-query -W -f '${Package}:${Architecture} ${Version}\n' | sort
           cat .clang-tidy CMakeLists.txt build-tidy/CMakeCache.txt
           find src -name '*.h' | sort | xargs cat) | sha256sum | cut -c1-64)
export cache common
# tidy TREE CHECKS SOURCE...: clang-tidy over each source, two at a time. Its
# "N warnings generated" lines count what it suppressed in system headers.
tidy() {
    local tree="$1" checks="$2"
    shift 2
    printf '%s\n' "$@" | TREE="$tree" CHECKS="$checks" xargs -P "$(nproc)" -n 1 sh -c '
        key=$( (echo "$common $CHECKS"; cat "$0"; sed -n "s/^#include \"\(.*\)\.cpp\"$/\1.cpp/p" "$0" | xargs -r cat) |
               sha256sum | cut -c1-64)
        stamp="$cache/$(echo "$0" | tr / _)"
        [ "$(cat "$stamp" 2>/dev/null)" = "$key" ] && exit 0
        out=$(clang-tidy --quiet -p "$TREE" --checks="$CHECKS" "$0" 2>&1); status=$?
        out=$(printf "%s\n" "$out" | grep -v -e "^[0-9]* warnings generated\.$" -e "^$")
        [ -z "$out" ] || printf "%s\n" "$out"
        [ "$status" -ne 0 ] || [ -n "$out" ] || echo "$key" >"$stamp"
        exit $status'
}
tidy build-tidy '-*,clang-analyzer-*' $(find src -name '*.cpp' | sort)
# A unity source includes .cpp files by design.
tidy build-tidy/unity '-clang-analyzer-*,-bugprone-suspicious-include' \
    build-tidy/unity/CMakeFiles/velkin_core.dir/Unity/unity_*_cxx.cxx build-tidy/unity/CMakeFiles/velkin.dir/Unity/unity_*_cxx.cxx
