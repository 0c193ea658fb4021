#!/usr/bin/env bash
# The package as a user meets it: builds build/velkin_<version>_<arch>.deb,
# runs lintian, installs it with apt, checks what landed and that it works
# (program, manual page, completion), then purges it and checks that none of
# its files is left. Installing needs root; elsewhere the check is skipped.
# The arm64 package, cross-built beside it, cannot be installed here: its
# file, control fields and contents are checked, and its program is run
# under the emulator. Then the statically linked program's .rpm and .tar.gz
# of each architecture (static_packages.sh).
source "$(dirname "$0")/../../scripts/lib/setup.sh"
source "$(dirname "$0")/static_packages.sh"
cd "$ROOT"

if [ "$(id -u)" -ne 0 ]; then
    echo "== package check skipped: installing a package needs root"
    exit 0
fi
if dpkg-query -W -f='${Status}' velkin 2>/dev/null | grep -q ' installed$'; then
    echo "== package check skipped: a velkin package is installed already and the check would purge it"
    exit 0
fi
ensure_packages "${PACKAGE_CHECK_PACKAGES[@]}"
export DEBIAN_FRONTEND=noninteractive MANPAGER=cat PAGER=cat

# What the package installs; `cmake --install` puts the same under any prefix.
PACKAGE_FILES=(
    /usr/bin/velkin
    /usr/share/bash-completion/completions/velkin
    /usr/share/doc/velkin/changelog.gz
    /usr/share/doc/velkin/copyright
    /usr/share/man/man1/velkin.1.gz
)
# A command line typed so far | what <TAB> offers at its end.
COMPLETIONS=(
    "velkin |download-product"
    "velkin -|--version --help -v -h"
    "velkin download-product --|--ostype= --arch= --latest --package= --list --overwrite"
    "velkin download-product --ostype=|windows debian redhat"
    "velkin download-product --ostype=deb|debian"
    "velkin download-product --ostype deb|debian"
    "velkin download-product --arch=|x64 arm64"
    "velkin download-product --arch=x64 --latest --|--ostype= --overwrite"
    "velkin download-product --package=a.zip --ostype=debian --|--arch= --package= --overwrite"
    "velkin download-product --list --|--ostype= --arch="
    "velkin download-product --overwrite --|--ostype= --arch= --latest --package="
    "velkin download-product --latest --overwrite --|--ostype= --arch="
    "velkin download-product --overwrite --package=a.zip --|--ostype= --arch= --package="
)

WORK=$(mktemp -d)
purge_if_installed() {
    if dpkg-query -W -f='${Status}' velkin 2>/dev/null | grep -q ' installed$'; then
        apt-get purge -y -qq velkin </dev/null >"$WORK/purge.log" 2>&1 || cat "$WORK/purge.log" >&2
    fi
}
cleanup() { stop_azurite; purge_if_installed; rm -rf "$WORK"; }
trap cleanup EXIT

failures=0
check() {  # check DESCRIPTION COMMAND...: one row of the checks
    local what="$1"; shift
    if "$@"; then
        echo "   ok   $what"
    else
        echo "   FAIL $what"
        failures=$((failures + 1))
    fi
}

# --- the checks ------------------------------------------------------------
lintian_passes() {  # lintian_passes DEB
    local status=0 output
    output=$(lintian --fail-on error,warning "$1" 2>&1) || status=$?
    grep -v '^running with root privileges is not recommended!$' <<<"$output" | sed 's/^/        /' || true
    return $status
}
control_field_is() { [ "$(dpkg-deb -f "$1" "$2")" = "$3" ]; }  # control_field_is DEB FIELD VALUE
holds_package_files() {  # holds_package_files DEB: its files, folders aside
    diff <(dpkg-deb -c "$1" | awk '$1 !~ /^d/ { print substr($6, 2) }' | sort) \
         <(printf '%s\n' "${PACKAGE_FILES[@]}" | sort)
}
prefix_install_is_the_same() {  # the package's files, under another prefix than /usr
    local prefix="$WORK/opt/velkin"
    cmake --install build --prefix "$prefix" >/dev/null &&
        diff <(cd "$prefix" && find . -type f | sed 's/^\.//' | sort) <(printf '%s\n' "${PACKAGE_FILES[@]#/usr}" | sort)
}
installed_files_are_listed() {
    diff <(dpkg -L velkin | while read -r path; do [ -f "$path" ] && echo "$path"; done | sort) \
         <(printf '%s\n' "${PACKAGE_FILES[@]}" | sort)
}
same_output() {  # same_output ARGS...: the installed program answers as the built one, byte for byte
    cmp <(/usr/bin/velkin "$@"; echo "status $?") <(build/velkin "$@"; echo "status $?")
}
# The arm64 package against the native one, both unpacked under $WORK.
dependency_names() { dpkg-deb -f "$1" Depends | sed 's/ *([^)]*)//g; s/, */\n/g' | sort; }
same_dependencies() {
    [ -n "$(dpkg-deb -f "$ARM64_DEB" Depends)" ] && diff <(dependency_names "$DEB") <(dependency_names "$ARM64_DEB")
}
same_documents() {
    local path
    for path in "${PACKAGE_FILES[@]}"; do
        [ "$path" = /usr/bin/velkin ] && continue
        cmp -s "$WORK/native$path" "$WORK/arm64$path" || { echo "        differs: $path"; return 1; }
    done
}
arm64_program_is_stripped() { file "$WORK/arm64/usr/bin/velkin" | grep -q ', ARM aarch64, .*, stripped$'; }
emulated_same_output() {  # emulated_same_output ARGS...: the arm64 program answers as the native one
    cmp <(qemu-aarch64-static -E LD_LIBRARY_PATH="$ARM64_LIBRARIES" "$WORK/arm64/usr/bin/velkin" "$@"; echo "status $?") \
        <(build/velkin "$@"; echo "status $?")
}
program_is_stripped() { file -L /usr/bin/velkin | grep -q ', stripped'; }
man_finds_page() { [ "$(man -w velkin)" = /usr/share/man/man1/velkin.1.gz ]; }
page_has_no_warning() {
    local warnings
    warnings=$(MANWIDTH=80 man --warnings -l /usr/share/man/man1/velkin.1.gz 2>&1 >/dev/null)
    [ -z "$warnings" ] || { echo "$warnings" | sed 's/^/        /'; return 1; }
}
# Loads the completion the way bash-completion does on the first <TAB> for
# velkin, sets COMP_WORDS as bash splits the line ("=" is a word of its own)
# and prints what the completion function offers, and anything on stderr.
offered() {
    bash --norc --noprofile -c '
        source /usr/share/bash-completion/bash_completion
        __load_completion velkin || exit 1
        registered=$(complete -p velkin) && function=${registered#*-F } && function=${function%% *}
        compopt() { :; }  # only valid inside a completion that bash itself started
        line=$1
        read -ra COMP_WORDS <<<"${line//=/ = }"
        [[ $line == *" " ]] && COMP_WORDS+=("")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) COMP_LINE=$line COMP_POINT=${#line}
        "$function" velkin "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
        echo "${COMPREPLY[*]}"' velkin "$1" 2>&1
}
completes() {
    local got
    got=$(offered "$1")
    [ "$got" = "$2" ] || { echo "        offered: $got"; return 1; }
}
# Every file that dpkg listed is gone; a listed folder stays only when
# another package owns it too.
nothing_left() {
    local path left=0
    while read -r path; do
        if [ -d "$path" ] && [ ! -L "$path" ] && dpkg-query -S "$path" >/dev/null 2>&1; then
            continue
        fi
        if [ -e "$path" ] || [ -L "$path" ]; then
            echo "        left behind: $path"
            left=1
        fi
    done <"$WORK/listed"
    return $left
}

# --- the run ----------------------------------------------------------------
./scripts/package --arch all
NATIVE=$(dpkg --print-architecture)
# Named after the version that each built program reports.
DEB="build/velkin_$(build/velkin --version | sed 's/^v//')_$NATIVE.deb"
DEBS=("$DEB")
if [ "$NATIVE" != arm64 ]; then
    # The arm64 ISA-L is not installed beside the machine's own: the emulated program takes it from there.
    ARM64_LIBRARIES=$(arm64_library_path)
    ARM64_DEB="build/velkin_$(qemu-aarch64-static -E LD_LIBRARY_PATH="$ARM64_LIBRARIES" build-arm64/velkin --version |
        sed 's/^v//')_arm64.deb"
    DEBS+=("$ARM64_DEB")
fi

for deb in "${DEBS[@]}"; do
    arch=${deb%.deb} arch=${arch##*_}
    echo "== the package file $deb"
    check "it is there, named after the program's version and $arch" test -f "$deb"
    check "lintian --fail-on error,warning" lintian_passes "$deb"
    check "architecture $arch" control_field_is "$deb" Architecture "$arch"
    check "section utils" control_field_is "$deb" Section utils
    check "it holds exactly the program and its documents" holds_package_files "$deb"
done
check "cmake --install --prefix installs the same files" prefix_install_is_the_same

if [ -n "${ARM64_DEB:-}" ]; then
    echo "== $ARM64_DEB against $DEB (installing it needs an arm64 machine)"
    echo "   Depends: $(dpkg-deb -f "$ARM64_DEB" Depends)"
    dpkg-deb -x "$DEB" "$WORK/native"
    dpkg-deb -x "$ARM64_DEB" "$WORK/arm64"
    check "Depends, from dpkg-shlibdeps, names the packages that the $NATIVE one names" same_dependencies
    check "its documents are the $NATIVE package's, byte for byte" same_documents
    check "its velkin is an aarch64 program, stripped" arm64_program_is_stripped
    check "its velkin --help, emulated, prints what the $NATIVE program prints" emulated_same_output --help
    check "its velkin --version, emulated, prints what the $NATIVE program prints" emulated_same_output --version
fi

echo "== apt-get install ./$DEB"
apt-get install -y -qq "./$DEB" </dev/null >"$WORK/install.log" 2>&1 || { cat "$WORK/install.log" >&2; exit 1; }
dpkg -L velkin >"$WORK/listed"
check "dpkg -L lists exactly the program and its documents" installed_files_are_listed
check "velkin --help prints what the built program prints" same_output --help
check "velkin --version prints what the built program prints" same_output --version
check "/usr/bin/velkin is stripped" program_is_stripped
check "man -w velkin finds the page" man_finds_page
check "man --warnings prints no warning" page_has_no_warning
for row in "${COMPLETIONS[@]}"; do
    check "<TAB> after '${row%%|*}' offers: ${row#*|}" completes "${row%%|*}" "${row#*|}"
done

echo "== apt-get purge velkin"
apt-get purge -y -qq velkin </dev/null >"$WORK/purge.log" 2>&1 || { cat "$WORK/purge.log" >&2; exit 1; }
check "none of the listed files is left" nothing_left

STATIC_CPUS=("$(uname -m)")
[ -z "${ARM64_DEB:-}" ] || STATIC_CPUS+=(aarch64)
check_static_packages "$(build/velkin --version | sed 's/^v//')" "${STATIC_CPUS[@]}"

if [ "$failures" -gt 0 ]; then
    echo "== package check: $failures failed"
    exit 1
fi
echo "== package check passed"
