# The statically linked velkin as a user of another distribution meets it,
# sourced by check.sh (its check, cleanup and WORK): for each .rpm and
# .tar.gz that scripts/package built, rpmlint, the Requires, the files; the
# program taken out of each (rpm2cpio | cpio, tar) and run in a root that
# holds nothing but it, /etc/hosts, /etc/resolv.conf and a CA bundle (chroot;
# the arm64 one under qemu-aarch64-static, copied in): --version, --list and
# a whole download from Azurite over https, with a CA made for the test,
# placed as unzip -n -j places it; then with the bundle at each other place a
# distribution keeps it, and with none. rpm --root installs and erases the
# .rpm in a folder of its own. The machine's own program then goes through
# the test program's name lookup and set-up cases (a scripted name server,
# resolv.conf in a mount namespace), as the dynamic one does in the suite.

# What the .rpm installs, at Red Hat's paths.
RPM_FILES=(
    /usr/bin/velkin
    /usr/share/bash-completion/completions/velkin
    /usr/share/doc/velkin/README.md
    /usr/share/licenses/velkin/LICENSE
    /usr/share/man/man1/velkin.1.gz
)
# What the .tar.gz holds, in velkin-<version>/.
TARBALL_FILES=(LICENSE README.md velkin velkin.1 velkin.bash)
# Where distributions keep their CA bundle; the program takes the first that
# exists. Red Hat's first, as the check's first root has it.
CA_PLACES=(
    /etc/pki/tls/certs/ca-bundle.crt                    # RHEL, Fedora, Rocky, Alma, Amazon Linux
    /etc/ssl/certs/ca-certificates.crt                  # Debian, Ubuntu
    /etc/ssl/ca-bundle.pem                              # SUSE
    /etc/ssl/cert.pem                                   # Alpine
    /etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem   # Red Hat's extracted bundle
)
STATIC_PACKAGE=cvn-gpu-base-1.0-deb-amd64.zip

# --- the package files ------------------------------------------------------
rpm_field_is() { [ "$(rpm -qp --qf "%{$2}" "$1" 2>/dev/null)" = "$3" ]; }  # rpm_field_is RPM TAG VALUE
rpmlint_passes() {  # rpmlint_passes RPM: no error but the two packaging/rpmlint.toml explains
    local status=0 output
    output=$(rpmlint -c packaging/rpmlint.toml "$1" 2>&1) || status=$?
    grep -E '^velkin\.[a-z0-9_]+: [EW]: ' <<<"$output" | sed 's/^/        /' || true
    return $status
}
requires_only_rpm_features() {  # rpm -qpR: rpm's own features (rpmlib(...)), nothing of the system
    local other
    other=$(rpm -qpR "$1" | grep -v '^rpmlib(' || true)
    [ -z "$other" ] || { echo "        requires: $other"; return 1; }
}
rpm_holds_files() {  # rpm_holds_files RPM: its files, folders aside
    diff <(rpm -qp --qf '[%{FILEMODES:perms} %{FILENAMES}\n]' "$1" | awk '$1 !~ /^d/ { print $2 }' | sort) \
         <(printf '%s\n' "${RPM_FILES[@]}" | sort)
}
tarball_holds_files() {  # tarball_holds_files TARBALL VERSION
    diff <(tar -tzf "$1" | sort) <({ echo "velkin-$2/"; printf "velkin-$2/%s\n" "${TARBALL_FILES[@]}"; } | sort)
}
is_static_program() {  # is_static_program FILE MACHINE: linked statically, stripped, for that machine
    local description
    description=$(file -b "$1")
    [[ $description == *", $2,"*", statically linked, "*", stripped" ]] || { echo "        file: $description"; return 1; }
    ! ldd "$1" >/dev/null 2>&1
}

# --- a root of its own ------------------------------------------------------
# make_root DIR PROGRAM CPU CA_PLACE...: DIR holds the program as /velkin, the
# emulator when CPU is not the machine's, /etc/hosts, /etc/resolv.conf (no
# name server: nothing leaves this machine) and the test CA at each place.
make_root() {
    local dir="$1" program="$2" cpu="$3" place
    rm -rf "$dir" && mkdir -p "$dir/etc"
    cp "$program" "$dir/velkin"
    [ "$cpu" = "$(uname -m)" ] || cp "$(command -v qemu-aarch64-static)" "$dir/qemu-aarch64-static"
    printf '127.0.0.1 localhost\n' >"$dir/etc/hosts"
    printf 'nameserver 127.0.0.1\n' >"$dir/etc/resolv.conf"
    for place in "${@:4}"; do
        mkdir -p "$dir$(dirname "$place")"
        cp "$TLS/ca.crt" "$dir$place"
    done
}
# in_root DIR ARGS...: velkin in DIR, with nothing of this machine's environment
# but what reaches the blob service (as localhost, which libcurl answers itself).
in_root() {
    local dir="$1" emulator=()
    [ ! -e "$dir/qemu-aarch64-static" ] || emulator=(/qemu-aarch64-static)
    env -i HOME=/ VELKIN_BLOB_ENDPOINT="https://localhost:$AZURITE_PORT/$STATIC_ACCOUNT" VELKIN_SAS_TOKEN="$STATIC_SAS" \
        "$(command -v chroot)" "$dir" "${emulator[@]}" /velkin "${@:2}"
}
same_version() {  # same_version DIR: --version as the built program's
    [ "$(in_root "$1" --version)" = "$(build/velkin --version)" ]
}
lists_the_package() {  # lists_the_package DIR: the one package, its name and size
    local listed
    listed=$(in_root "$1" download-product --ostype=debian --arch=x64 --list 2>&1)
    [ "$(cut -f 1,3 <<<"$listed")" = "$STATIC_PACKAGE"$'\t'"$(stat -c %s "$WORK/$STATIC_PACKAGE")" ] ||
        { echo "        listed: $listed"; return 1; }
}
places_as_unzip() {  # places_as_unzip DIR: a whole --latest, then DIR/corvane against unzip -n -j's folder
    local output
    output=$(in_root "$1" download-product --ostype=debian --arch=x64 --latest 2>&1 </dev/null) ||
        { sed 's/^/        /' <<<"$output"; return 1; }
    diff -r --no-dereference --exclude='.velkin-*' "$STATIC_REFERENCE" "$1/corvane" >/dev/null &&
        diff <(modes "$STATIC_REFERENCE") <(modes "$1/corvane")
}
modes() { (cd "$1" && find . -name '.velkin-*' -prune -o -type f -printf '%P %m\n' | LC_ALL=C sort); }
names_every_place() {  # names_every_place DIR: with no bundle, the run fails and names where it looked
    local output place
    if output=$(in_root "$1" download-product --ostype=debian --arch=x64 --list 2>&1); then
        echo "        it listed: $output"
        return 1
    fi
    for place in "${CA_PLACES[@]}"; do
        [[ $output == *"$place"* ]] || { echo "        $place not named in: $output"; return 1; }
    done
}

# static_lookups PROGRAM: the test program's end-to-end cases of name lookups
# (glibc's resolver settings, /etc/hosts, a signal during a lookup) and of a
# connection's set-up, run against PROGRAM too (VELKIN_STATIC_PROGRAM).
static_lookups() {
    local tests=build/tests/velkin_tests output status=0
    [ -x "$tests" ] || cmake --build build -j "$(nproc)" --target velkin_tests >/dev/null || return 1
    output=$(VELKIN_STATIC_PROGRAM="$1" "$tests" --gtest_brief=1 \
        --gtest_filter='WhyItFailedEndToEnd.ANameIs*:WhyItFailedEndToEnd.ASignal*:WhyItFailedEndToEnd.TheConnection*' \
        2>&1) || status=$?
    # A case skipped (no mount namespace here) proves nothing.
    if [ $status -ne 0 ] || grep -q 'SKIPPED' <<<"$output"; then
        tail -n 40 <<<"$output" | sed 's/^/        /'
        return 1
    fi
}

# --- rpm --root -------------------------------------------------------------
rpm_root_installs_and_erases() {  # rpm_root_installs_and_erases RPM: exactly its files, then none
    local root="$WORK/rpm-root" listed left
    # The database inside the folder; Debian's rpm warns that alien is the way on Debian.
    local rpm=(rpm --root "$root" --dbpath /var/lib/rpm)
    rm -rf "$root" && mkdir -p "$root"
    "${rpm[@]}" -i --nodeps --ignorearch "$1" 2>"$WORK/rpm.log" || { cat "$WORK/rpm.log"; return 1; }
    listed=$("${rpm[@]}" -ql velkin | while read -r path; do [ -f "$root$path" ] && echo "$path"; done | sort)
    diff <(echo "$listed") <(printf '%s\n' "${RPM_FILES[@]}" | sort) || return 1
    "${rpm[@]}" -e --nodeps velkin 2>"$WORK/rpm.log" || { cat "$WORK/rpm.log"; return 1; }
    left=$(cd "$root" && find . -path ./var/lib/rpm -prune -o ! -type d -print)
    [ -z "$left" ] || { echo "        left behind: $left"; return 1; }
}

# --- the run ----------------------------------------------------------------
# check_static_packages VERSION CPU...: the checks above for each CPU's .rpm and .tar.gz.
check_static_packages() {
    local version="$1" cpu machine rpm tarball from place
    ensure_packages "${PACKAGE_CHECK_PACKAGES[@]}" rpm file
    TLS="$WORK/tls"
    make_test_ca "$TLS"
    STATIC_ACCOUNT=velkinstatic
    AZURITE_TLS="$TLS" start_azurite "$WORK/azurite" "$STATIC_ACCOUNT"
    trap cleanup EXIT  # start_azurite set its own
    # A package with folders, a base name twice (unzip -n keeps the first) and a program.
    local tree="$WORK/package-tree"
    mkdir -p "$tree/bin" "$tree/doc/a" "$tree/doc/b"
    printf '#!/bin/sh\necho installed\n' >"$tree/bin/install.sh" && chmod 755 "$tree/bin/install.sh"
    printf 'first\n' >"$tree/doc/a/NOTES.txt"
    printf 'second\n' >"$tree/doc/b/NOTES.txt"
    head -c 300000 /dev/urandom >"$tree/doc/data.bin"
    (cd "$tree" && zip -qr "$WORK/$STATIC_PACKAGE" .)
    STATIC_REFERENCE="$WORK/reference"
    mkdir -p "$STATIC_REFERENCE" && cp "$WORK/$STATIC_PACKAGE" "$STATIC_REFERENCE/"
    unzip -q -n -j "$WORK/$STATIC_PACKAGE" -d "$STATIC_REFERENCE"
    STATIC_SAS=$(NODE_EXTRA_CA_CERTS="$TLS/ca.crt" seed_container "$STATIC_ACCOUNT" \
        "[{\"name\":\"$STATIC_PACKAGE\",\"file\":\"$WORK/$STATIC_PACKAGE\"}]")

    for cpu in "${@:2}"; do
        machine=x86-64
        [ "$cpu" != aarch64 ] || machine="ARM aarch64"
        rpm="build/velkin-$version-1.$cpu.rpm" tarball="build/velkin-$version-linux-$cpu.tar.gz"
        echo "== the static packages $rpm and $tarball"
        check "the .rpm is there, named after the program's version and $cpu" test -f "$rpm"
        check "rpmlint: no error (but the two that packaging/rpmlint.toml explains)" rpmlint_passes "$rpm"
        check "its architecture is $cpu" rpm_field_is "$rpm" ARCH "$cpu"
        check "rpm -qpR names nothing but rpm's own features" requires_only_rpm_features "$rpm"
        check "it holds exactly the program and its documents, at Red Hat's paths" rpm_holds_files "$rpm"
        check "rpm --root installs exactly its files and erases them all" rpm_root_installs_and_erases "$rpm"
        check "the .tar.gz is there and holds velkin-$version/ with the program and its documents" \
            tarball_holds_files "$tarball" "$version"
        rm -rf "$WORK/from-rpm" "$WORK/from-tarball" && mkdir -p "$WORK/from-rpm" "$WORK/from-tarball"
        rpm2cpio "$rpm" | (cd "$WORK/from-rpm" && cpio -idm --quiet)
        tar -xzf "$tarball" -C "$WORK/from-tarball"
        check "the .rpm's and the .tar.gz's programs are the same" \
            cmp "$WORK/from-rpm/usr/bin/velkin" "$WORK/from-tarball/velkin-$version/velkin"
        check "it is a $machine program, linked statically, stripped" is_static_program "$WORK/from-rpm/usr/bin/velkin" "$machine"

        for from in from-rpm/usr/bin from-tarball/velkin-$version; do
            echo "   in a root holding only velkin (${from%%/*}), /etc/hosts, /etc/resolv.conf, the CA at ${CA_PLACES[0]}"
            make_root "$WORK/root" "$WORK/$from/velkin" "$cpu" "${CA_PLACES[0]}"
            check "velkin --version" same_version "$WORK/root"
            check "velkin download-product --list" lists_the_package "$WORK/root"
            check "velkin download-product --latest places what unzip -n -j places" places_as_unzip "$WORK/root"
        done
        for place in "${CA_PLACES[@]:1}"; do
            make_root "$WORK/root" "$WORK/from-rpm/usr/bin/velkin" "$cpu" "$place"
            check "the same with the CA at $place alone" places_as_unzip "$WORK/root"
        done
        make_root "$WORK/root" "$WORK/from-rpm/usr/bin/velkin" "$cpu"
        check "with no CA bundle anywhere the run fails and names every place it looked in" \
            names_every_place "$WORK/root"
        if [ "$cpu" = "$(uname -m)" ]; then
            check "it looks names up as glibc would (resolv.conf, /etc/hosts), a signal ends a lookup at once, the set-up is bounded" \
                static_lookups "$WORK/from-rpm/usr/bin/velkin"
        fi
    done
    stop_azurite
}
