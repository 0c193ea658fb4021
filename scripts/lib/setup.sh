# Shared set-up for the project's scripts: installs what is missing
# (idempotent, quick when everything is there) and builds.
# Source it; it sets ROOT to the repository's top folder.

set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

NATIVE_ARCH=$(dpkg --print-architecture)
# ISA-L by its architecture: Debian's ISA-L packages are not multi-arch, so the
# arm64 ones are never installed (see ensure_arm64).
BUILD_PACKAGES=(g++ make cmake pkg-config dpkg-dev libdocopt-dev zlib1g-dev libbz2-dev
                libcurl4-openssl-dev libssl-dev libtinyxml2-dev "libisal-dev:$NATIVE_ARCH" libxxhash-dev
                libc-ares-dev libgtest-dev libgmock-dev openssl)
# The arm64 build: Debian's cross compilers, the emulator that runs its
# programs here with the arm64 C and C++ run-time libraries, and the arm64
# builds of the libraries velkin links, installed beside the machine's own
# (all multi-arch)...
ARM64_PACKAGES=(crossbuild-essential-arm64 qemu-user-static libc6:arm64 libstdc++6:arm64
                libdocopt-dev:arm64 zlib1g-dev:arm64 libbz2-dev:arm64
                libcurl4-openssl-dev:arm64 libssl-dev:arm64 libtinyxml2-dev:arm64
                libxxhash-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64 libc-ares-dev:arm64)
# ... except those that are not multi-arch: installing them would remove the
# machine's own. They are unpacked into ARM64_UNPACKED instead, where the
# toolchain file points pkg-config and dpkg-shlibdeps.
ARM64_UNPACKED_PACKAGES=(libisal2:arm64 libisal-dev:arm64)
# What scripts/package needs beside BUILD_PACKAGES: dpkg-shlibdeps computes
# the .deb's Depends; file and strip are CPack's tools; rpmbuild makes the
# .rpm. The static libraries: Debian's sources unpacked and patched
# (dpkg-source), ISA-L's x86-64 assembly (nasm).
PACKAGE_PACKAGES=(dpkg-dev file binutils rpm patch xz-utils)
[ "$NATIVE_ARCH" != amd64 ] || PACKAGE_PACKAGES+=(nasm)
# What the package check uses to look at and try the packages.
PACKAGE_CHECK_PACKAGES=(lintian man-db bash-completion rpmlint cpio zip unzip)
# The site cache (site-cache/): Debian's nginx with the slice, auth_request
# and ssl modules built in. The scripts and tests run masters of their own;
# the system's nginx is never started (see ensure_packages).
SITE_CACHE_PACKAGES=(nginx-light)
ARM64_UNPACKED="$ROOT/build/arm64-libraries"
ARM64_TOOLCHAIN="$ROOT/cmake/aarch64-linux-gnu.cmake"

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

apt_updated=no
# ensure_packages PKG...: installs the Debian packages not installed yet.
ensure_packages() {
    local missing=() package
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "== installing ${missing[*]}"
    # Another apt run may hold the lock for a while: wait for it.
    local wait_lock=(-o DPkg::Lock::Timeout=600)
    if [ "$apt_updated" = no ]; then
        as_root apt-get "${wait_lock[@]}" update -qq </dev/null
        apt_updated=yes
    fi
    # A package's maintainer scripts start its service where an init runs
    # (nginx on port 80): Debian's policy-rc.d, while none is there, keeps
    # every service the scripts install from starting.
    local guard=/usr/sbin/policy-rc.d placed=no status=0
    if [ ! -e "$guard" ]; then
        printf '#!/bin/sh\n# velkin scripts/lib/setup.sh: no service starts while it installs.\nexit 101\n' |
            as_root tee "$guard" >/dev/null && as_root chmod 755 "$guard" && placed=yes
    fi
    # --no-remove: a package that would take the place of one the machine has
    # (one that is not multi-arch) stops the run instead.
    as_root env DEBIAN_FRONTEND=noninteractive apt-get "${wait_lock[@]}" install -y -qq --no-install-recommends \
        --no-remove "${missing[@]}" </dev/null >/dev/null || status=$?
    [ "$placed" = no ] || as_root rm -f "$guard"
    if [ "$status" -ne 0 ]; then
        echo "ensure_packages: installing ${missing[*]} failed; apt-get is not let remove a package the machine has" >&2
        return 1
    fi
}

# The arm64 cross toolchain and libraries, beside the machine's own; those
# that are not multi-arch unpacked into ARM64_UNPACKED.
ensure_arm64() {
    add_arm64_architecture
    ensure_packages "${ARM64_PACKAGES[@]}"
    unpack_arm64_packages
}

# add_arm64_architecture: dpkg takes arm64 packages beside the machine's own.
add_arm64_architecture() {
    if ! dpkg --print-foreign-architectures | grep -qx arm64; then
        echo "== adding the arm64 architecture to dpkg"
        as_root dpkg --add-architecture arm64
        apt_updated=no  # the package lists must now take in arm64
    fi
}

# unpack_arm64_packages: ARM64_UNPACKED_PACKAGES fetched (once) and unpacked
# into ARM64_UNPACKED, never installed: headers, libraries and .pc files
# (pointed there), and in DEBIAN/symbols the run-time libraries' symbols
# files, where dpkg-shlibdeps takes a library's package and version from
# when dpkg does not know the file.
unpack_arm64_packages() {
    local dir="$ARM64_UNPACKED" stamp="$ARM64_UNPACKED/.unpacked" deb pc
    [ "$(cat "$stamp" 2>/dev/null)" = "${ARM64_UNPACKED_PACKAGES[*]}" ] && return 0
    echo "== unpacking ${ARM64_UNPACKED_PACKAGES[*]} into ${dir#"$ROOT"/}/"
    rm -rf "$dir" && mkdir -p "$dir/debs" "$dir/DEBIAN"
    (cd "$dir/debs" && apt-get -o APT::Sandbox::User=root download "${ARM64_UNPACKED_PACKAGES[@]}" </dev/null >/dev/null)
    for deb in "$dir"/debs/*.deb; do
        dpkg-deb -x "$deb" "$dir"
        rm -rf "$dir/debs/control" && dpkg-deb -e "$deb" "$dir/debs/control"
        [ ! -f "$dir/debs/control/symbols" ] || cat "$dir/debs/control/symbols" >>"$dir/DEBIAN/symbols"
    done
    for pc in "$dir"/usr/lib/aarch64-linux-gnu/pkgconfig/*.pc; do
        sed -i "s|^prefix=/usr\$|prefix=$dir/usr|" "$pc"
    done
    echo "${ARM64_UNPACKED_PACKAGES[*]}" >"$stamp"
}

# arm64_library_path: prints the folder of the unpacked arm64 run-time
# libraries, for arm64 programs that carry no path to it (the packaged ones):
#   qemu-aarch64-static -E LD_LIBRARY_PATH="$(arm64_library_path)" PROGRAM
arm64_library_path() {
    unpack_arm64_packages >&2
    echo "$ARM64_UNPACKED/usr/lib/aarch64-linux-gnu"
}

# Node.js runs the local blob service; the machine's own Node is used when present.
ensure_node() {
    command -v node >/dev/null && command -v npm >/dev/null && return 0
    ensure_packages nodejs npm
}

# Azurite and the storage SDK, exactly as package-lock.json pins them.
ensure_azurite() {
    ensure_node
    local dir="$ROOT/azurite" stamp="$ROOT/azurite/node_modules/.velkin-lock"
    if ! cmp -s "$dir/package-lock.json" "$stamp" 2>/dev/null; then
        echo "== installing Azurite (npm ci)"
        (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error </dev/null)
        cp "$dir/package-lock.json" "$stamp"
    fi
}

# hardening_flags ARCH NAME: Debian's CPPFLAGS, CXXFLAGS or LDFLAGS for ARCH,
# hardening included (lintian looks for it in the packages).
hardening_flags() {
    DEB_HOST_ARCH="$1" DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$2"
}

# configure_project DIR [ARCH [cmake options...]]: the build tree DIR for ARCH
# (the machine's own by default; arm64 is cross-built with ARM64_TOOLCHAIN):
# Release with Debian's flags, so that the tree the tests run in is the one
# the packages are made from, and compiled as unity sources (a few large
# files compile in a fraction of the time of many small ones). Configured
# anew each time: a few seconds, and nothing is rebuilt when nothing changed.
configure_project() {
    local dir="$1" arch="${2:-$NATIVE_ARCH}" cross=()
    shift $(($# < 2 ? $# : 2))
    [ "$arch" = "$NATIVE_ARCH" ] || cross=(-DCMAKE_TOOLCHAIN_FILE="$ARM64_TOOLCHAIN")
    cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_UNITY_BUILD=ON "${cross[@]}" \
        -DCMAKE_CXX_FLAGS="$(hardening_flags "$arch" CPPFLAGS) $(hardening_flags "$arch" CXXFLAGS)" \
        -DCMAKE_EXE_LINKER_FLAGS="$(hardening_flags "$arch" LDFLAGS)" \
        -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON "$@" >/dev/null
}

# configure_sanitized_project: build-fuzz, built with clang under
# AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer, with
# libFuzzer's coverage: the test program and the fuzz targets in one tree.
configure_sanitized_project() {
    # In one unity source, a helper of one file can be taken for another's
    # of the same name: the one left unused tells. -O1 with line tables only:
    # the sanitizers' reports keep their file and line, and the tree compiles
    # in four fifths of the time of -O2 -g.
    CC=clang CXX=clang++ cmake -S "$ROOT" -B "$ROOT/build-fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
        -DCMAKE_UNITY_BUILD=ON -DCMAKE_CXX_FLAGS=-Werror=unused-function \
        -DVELKIN_FUZZ=ON -DVELKIN_TESTS=ON -DVELKIN_SANITIZE=address,undefined >/dev/null
}

# build_project DIR [TARGET...]: builds the targets (all when none given),
# configuring DIR for this machine first when it has never been.
build_project() {
    local dir="$1"; shift
    [ -f "$dir/CMakeCache.txt" ] || configure_project "$dir"
    if [ $# -gt 0 ]; then
        cmake --build "$dir" -j "$(nproc)" --target "$@"
    else
        cmake --build "$dir" -j "$(nproc)"
    fi
}

# free_loopback_port: prints a port of 127.0.0.1 that nothing listens on now.
free_loopback_port() {
    node -e "const s=require('net').createServer().listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})"
}

# Azurite's published development key: it opens only local sample data.
AZURITE_KEY='Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw=='

# start_azurite DIR ACCOUNT [ACCOUNT...]: starts the local blob service on a
# free loopback port with its data in DIR and the accounts; sets
# AZURITE_ENDPOINT (the first account's), AZURITE_PORT and AZURITE_PID. It is
# stopped when the script exits. With AZURITE_TLS naming a folder that holds
# server.crt and server.key (make_test_ca), it serves https.
start_azurite() {
    local dir="$1" account="$2" port accounts="" name scheme=http tls=()
    mkdir -p "$dir"
    for name in "${@:2}"; do accounts+="${accounts:+;}$name:$AZURITE_KEY"; done
    if [ -n "${AZURITE_TLS:-}" ]; then
        scheme=https tls=(--cert "$AZURITE_TLS/server.crt" --key "$AZURITE_TLS/server.key")
    fi
    port=$(free_loopback_port)
    AZURITE_ACCOUNTS="$accounts" "$ROOT/azurite/node_modules/.bin/azurite-blob" \
        --blobHost 127.0.0.1 --blobPort "$port" --location "$dir" "${tls[@]}" \
        --silent --skipApiVersionCheck --loose </dev/null >"$dir/azurite.log" 2>&1 &
    AZURITE_PID=$!
    trap stop_azurite EXIT
    local _
    for _ in $(seq 150); do
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
        sleep 0.1
    done
    AZURITE_PORT=$port
    AZURITE_ENDPOINT="$scheme://127.0.0.1:$port/$account"
}

# make_test_ca DIR: a throwaway CA (DIR/ca.crt) and a server certificate it
# signed for localhost, blob.test (the tests' name for the service) and
# 127.0.0.1 (DIR/server.crt, DIR/server.key), valid
# for two days. Node's clients (the seed script) trust it through
# NODE_EXTRA_CA_CERTS. P-256 keys: made in milliseconds, where RSA keys took
# a second each on a busy machine.
make_test_ca() {
    local dir="$1" key=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1)
    mkdir -p "$dir"
    (cd "$dir" &&
        openssl req -x509 "${key[@]}" -nodes -keyout ca.key -out ca.crt -days 2 -subj '/CN=velkin test CA' &&
        openssl req "${key[@]}" -nodes -keyout server.key -out server.csr -subj '/CN=localhost' &&
        printf 'subjectAltName=DNS:localhost,DNS:blob.test,IP:127.0.0.1\n' >san.ext &&
        openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 2 \
            -extfile san.ext) >"$dir/openssl.log" 2>&1 || { cat "$dir/openssl.log" >&2; return 1; }
}

# stop_azurite: ends the service that start_azurite started. Once it has
# served a request it takes about 100 s to exit on SIGTERM; its data is
# scratch, so it is killed outright.
stop_azurite() {
    [ -n "${AZURITE_PID:-}" ] || return 0
    kill -KILL "$AZURITE_PID" 2>/dev/null || true
    wait "$AZURITE_PID" 2>/dev/null || true
    AZURITE_PID=
}

# seed_container ACCOUNT BLOBS_JSON [GENERATE_JSON]: fills licensed-no-encrypt
# and prints a read+list SAS token for it.
seed_container() {
    local manifest
    manifest=$(mktemp)
    printf '{"endpoint":"%s","account":"%s","key":"%s","container":"licensed-no-encrypt","blobs":%s,"generate":%s}\n' \
        "$AZURITE_ENDPOINT" "$1" "$AZURITE_KEY" "$2" "${3:-[]}" >"$manifest"
    node "$ROOT/azurite/seed.js" "$manifest"
    rm -f "$manifest"
}
