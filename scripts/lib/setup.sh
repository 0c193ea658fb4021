# Shared set-up for the project's scripts: installs what is missing
# (idempotent, quick when everything is there) and builds.
# Source it; it sets ROOT to the repository's top folder.

set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

BUILD_PACKAGES=(g++ make cmake pkg-config libdocopt-dev libminizip-dev zlib1g-dev libbz2-dev
                libcurl4-openssl-dev libssl-dev libtinyxml2-dev libgtest-dev libgmock-dev openssl)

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
    if [ "$apt_updated" = no ]; then
        as_root apt-get update -qq
        apt_updated=yes
    fi
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null >/dev/null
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

# build_project DIR [cmake options...]: configures once and builds.
build_project() {
    local dir="$1"; shift
    if [ ! -f "$dir/CMakeCache.txt" ]; then
        cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
    fi
    cmake --build "$dir" -j "$(nproc)"
}
