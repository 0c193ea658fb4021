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

# configure_project DIR [cmake options...]: configures a build tree once.
configure_project() {
    local dir="$1"; shift
    if [ ! -f "$dir/CMakeCache.txt" ]; then
        cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
    fi
}

# build_project DIR [TARGET...]: builds the targets (all when none given).
build_project() {
    local dir="$1"; shift
    configure_project "$dir"
    if [ $# -gt 0 ]; then
        cmake --build "$dir" -j "$(nproc)" --target "$@"
    else
        cmake --build "$dir" -j "$(nproc)"
    fi
}

# Azurite's published development key: it opens only local sample data.
AZURITE_KEY='Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw=='

# start_azurite DIR ACCOUNT [ACCOUNT...]: starts the local blob service on a
# free loopback port with its data in DIR and the accounts; sets
# AZURITE_ENDPOINT (the first account's) and AZURITE_PORT. It is stopped when
# the script exits.
start_azurite() {
    local dir="$1" account="$2" port accounts="" name
    mkdir -p "$dir"
    for name in "${@:2}"; do accounts+="${accounts:+;}$name:$AZURITE_KEY"; done
    port=$(node -e "const s=require('net').createServer().listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})")
    AZURITE_ACCOUNTS="$accounts" "$ROOT/azurite/node_modules/.bin/azurite-blob" \
        --blobHost 127.0.0.1 --blobPort "$port" --location "$dir" \
        --silent --skipApiVersionCheck --loose </dev/null >"$dir/azurite.log" 2>&1 &
    AZURITE_PID=$!
    trap 'kill $AZURITE_PID 2>/dev/null; wait $AZURITE_PID 2>/dev/null || true' EXIT
    local _
    for _ in $(seq 150); do
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
        sleep 0.1
    done
    AZURITE_PORT=$port
    AZURITE_ENDPOINT="http://127.0.0.1:$port/$account"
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
