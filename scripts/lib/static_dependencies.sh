# The libraries of the statically linked velkin that Debian ships no usable
# static archive of, built from Debian's own source packages inside the build
# tree, never installed (source it after setup.sh):
#   libcurl   HTTP and HTTPS over OpenSSL, proxies, and c-ares as the resolver:
#             a static glibc program cannot count on the NSS modules of the
#             machine's glibc. Debian's libcurl.a needs Kerberos and LDAP, which
#             ship no static archives.
#   ISA-L     the static library alone (Debian builds only the shared one)
#   tinyxml2  its one source file (likewise)
# OpenSSL, zlib, bzip2, xxHash, docopt.cpp and c-ares come as Debian's own
# static archives (cmake/static_dependencies.cmake).
#
# static_dependencies ARCH...: builds what is missing into
# build/static-deps/<arch>/ (include/ and lib/), the architectures side by
# side (much of it is configure, on one core). A library is built again only
# when its recipe changes: the Debian source version (the one the machine's
# development package was built from), the compiler and the flags.

STATIC_DEPS="$ROOT/build/static-deps"
# Library | Debian source package | the development package whose source version is fetched
STATIC_LIBRARIES=("curl|curl|libcurl4-openssl-dev" "isal|libisal|libisal-dev" "tinyxml2|tinyxml2|libtinyxml2-dev")

static_dependencies() {
    local arch row library source dev pids=() pid status=0
    # The sources first, one after the other: they share one set of lists.
    for row in "${STATIC_LIBRARIES[@]}"; do
        IFS='|' read -r library source dev <<<"$row"
        fetch_debian_source "$source" "$(dpkg-query -W -f='${source:Version}' "$dev:$NATIVE_ARCH")"
    done
    for arch in "$@"; do
        static_libraries_for "$arch" &
        pids+=($!)
    done
    for pid in "${pids[@]}"; do
        wait "$pid" || status=1
    done
    return $status
}

# static_libraries_for ARCH: the libraries of STATIC_LIBRARIES whose recipe
# changed, built for ARCH.
static_libraries_for() {
    local arch="$1" prefix="$STATIC_DEPS/$1" row library source dev version recipe started work
    local triplet cc cxx ar cppflags cflags cxxflags
    triplet=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
    cc=gcc cxx=g++ ar=ar
    if [ "$arch" != "$NATIVE_ARCH" ]; then
        cc=$triplet-gcc cxx=$triplet-g++ ar=$triplet-ar
    fi
    buildflag() { DEB_HOST_ARCH=$arch DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
    cppflags=$(buildflag CPPFLAGS) cflags=$(buildflag CFLAGS) cxxflags=$(buildflag CXXFLAGS)
    mkdir -p "$prefix/include" "$prefix/lib" "$prefix/stamps"
    for row in "${STATIC_LIBRARIES[@]}"; do
        IFS='|' read -r library source dev <<<"$row"
        version=$(dpkg-query -W -f='${source:Version}' "$dev:$NATIVE_ARCH")
        recipe="$source=$version $arch $($cc -dumpfullversion) $cppflags $cflags $cxxflags $(declare -f "static_$library")"
        [ "$(cat "$prefix/stamps/$library" 2>/dev/null)" = "$recipe" ] && continue
        echo "== building a static $library for $arch from Debian's $source $version"
        started=$SECONDS work="$prefix/src/$library"
        rm -rf "$work" && mkdir -p "$work"
        dpkg-source -x "$STATIC_DEPS/sources/${source}_$version"/*.dsc "$work/source" >"$work/build.log" 2>&1 &&
            (cd "$work/source" && "static_$library") >>"$work/build.log" 2>&1 || {
            tail -n 30 "$work/build.log"
            echo "static_dependencies: building $library for $arch failed ($work/build.log)"
            return 1
        } >&2
        echo "$recipe" >"$prefix/stamps/$library"
        rm -rf "$work/source"  # the log stays
        echo "   $library for $arch built in $((SECONDS - started)) s"
    done
}

# fetch_debian_source SOURCE VERSION: Debian's source package, once, into
# build/static-deps/sources/, with deb-src lists of its own made from the
# machine's sources (same mirror and suites), so that the machine's own lists
# stay as they are. dpkg-source -x unpacks it with Debian's patches applied.
fetch_debian_source() {
    local source="$1" version="$2" apt="$STATIC_DEPS/apt" file
    local downloads="$STATIC_DEPS/sources/${source}_$version"
    local options=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$apt/sources.list.d"
                   -o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt/cache" -o APT::Sandbox::User=root)
    [ -f "$downloads/done" ] && return 0
    if [ "${static_lists_updated:-}" != yes ]; then
        rm -rf "$apt" && mkdir -p "$apt/sources.list.d" "$apt/lists/partial" "$apt/cache/archives/partial"
        for file in /etc/apt/sources.list.d/*.sources; do
            [ -f "$file" ] || continue
            sed 's/^Types: deb$/Types: deb-src/' "$file" >"$apt/sources.list.d/${file##*/}"
        done
        for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
            [ -f "$file" ] || continue
            sed -n 's/^deb \(.*\)$/deb-src \1/p' "$file" >"$apt/sources.list.d/$(basename "$file" .list).list"
        done
        apt-get "${options[@]}" update -qq </dev/null
        static_lists_updated=yes
    fi
    echo "== fetching Debian's source of $source $version"
    rm -rf "$downloads" && mkdir -p "$downloads"
    (cd "$downloads" && apt-get "${options[@]}" source --download-only -qq "$source=$version" </dev/null >/dev/null) || {
        echo "static_dependencies: Debian's source of $source $version cannot be fetched; bring the machine's packages up to date (apt-get upgrade)" >&2
        return 1
    }
    touch "$downloads/done"
}

# Each runs in its unpacked source with the variables of static_dependencies.
# curl: Debian's rules take the series' last two patches off for the OpenSSL
# flavour (they make the GnuTLS and NSS ones), and so does this. configure is
# upstream's: Debian's patches change configure.ac only for GSS-API and LDAP,
# which are off here. Only lib/ is built.
static_curl() {
    local patch
    for patch in $(grep -v -e '^#' -e '^[[:space:]]*$' debian/patches/series | tail -n 2 | tac); do
        patch -R -p1 -s <"debian/patches/$patch"
    done
    # The arm64 .pc files of OpenSSL and c-ares when cross-building.
    PKG_CONFIG_LIBDIR=/usr/lib/$triplet/pkgconfig:/usr/share/pkgconfig \
    ./configure --host="$triplet" --build="$(dpkg-architecture -qDEB_BUILD_GNU_TYPE 2>/dev/null)" \
        CC="$cc" AR="$ar" CPPFLAGS="$cppflags" CFLAGS="$cflags" \
        --disable-shared --enable-static --disable-dependency-tracking \
        --with-openssl --enable-ares --enable-proxy --enable-http \
        --with-ca-path=/etc/ssl/certs --with-ca-bundle=/etc/ssl/certs/ca-certificates.crt \
        --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp --disable-dict \
        --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp \
        --disable-gopher --disable-mqtt --disable-manual --disable-ntlm-wb \
        --without-gssapi --without-libpsl --without-libidn2 --without-nghttp2 --without-brotli \
        --without-zstd --without-librtmp --without-libssh2 --without-libssh --without-zlib
    make -C lib -j "$(nproc)"
    rm -rf "$prefix/include/curl"
    mkdir -p "$prefix/include/curl"
    cp include/curl/*.h "$prefix/include/curl/"
    cp lib/.libs/libcurl.a "$prefix/lib/"
}

# ISA-L with upstream's Makefile.unx (nasm for the x86-64 assembly; the C
# compiler for aarch64's).
static_isal() {
    local cpu=${triplet%%-*} target=()
    [ "$cpu" = aarch64 ] && target=(arch=aarch64)
    # Makefile.unx sets CFLAGS itself; CFLAGS_<compiler> is its slot for more.
    make -f Makefile.unx -j "$(nproc)" lib host_cpu="$cpu" "${target[@]}" CC="$cc" AR="$ar" \
        "CFLAGS_$cc=$cppflags $cflags"
    rm -rf "$prefix/include/isa-l" "$prefix/include/isa-l.h"
    mkdir -p "$prefix/include/isa-l"
    cp include/*.h "$prefix/include/isa-l/"
    cp bin/isa-l.a "$prefix/lib/libisal.a"
}

static_tinyxml2() {
    # shellcheck disable=SC2086
    "$cxx" $cppflags $cxxflags -c tinyxml2.cpp -o tinyxml2.o
    "$ar" rcs libtinyxml2.a tinyxml2.o
    cp tinyxml2.h "$prefix/include/"
    cp libtinyxml2.a "$prefix/lib/"
}
