# The demo's sample repository, for scripts/demo and scripts/site-cache.
# Source it after setup.sh.

# demo_blobs DIR: makes the sample packages in DIR (a small ZIP each: an
# installer and a readme in folders, which velkin flattens), uploaded in
# waves a second apart for distinct times, and prints them as the seed
# manifest's list of blobs (JSON).
demo_blobs() {
    local dir="$1" blobs=() targets=(deb-amd64 deb-arm64 rpm-x86_64 rpm-aarch64 windows-x86_64 windows-arm64)
    mkdir -p "$dir"
    make_package() {
        local name="$1" work="$dir/work"
        rm -rf "$work"; mkdir -p "$work/bin" "$work/doc"
        printf '#!/bin/sh\necho "installing %s"\n' "$name" >"$work/bin/install-${name%.zip}.sh"
        chmod +x "$work/bin/install-${name%.zip}.sh"
        printf 'Release notes for %s\n' "$name" >"$work/doc/README-${name%.zip}.txt"
        (cd "$work" && zip -qr "$dir/$name" .)
    }
    wave() {  # wave PAUSE_MS NAME...: packages uploaded together, a pause before them
        local pause="$1" name; shift
        for name in "$@"; do
            make_package "$name"
            blobs+=("{\"name\":\"$name\",\"file\":\"$dir/$name\",\"after_ms\":$pause}")
            pause=0
        done
    }
    wave 0 cvn-sdk-23.3.0-deb.zip cvn-sdk-23.3.0-rpm.zip cvn-sdk-24.2.0-windows.zip
    wave 1100 $(for t in "${targets[@]}"; do echo "cvn-gpu-base-1.0-$t.zip"; done)
    wave 1100 $(for t in "${targets[@]}"; do echo "cvn-sdk-25.1.0-$t.zip"; done)
    wave 1100 $(for t in "${targets[@]}"; do echo "cvn-gpu-vex-1.2-$t.zip cvn-gpu-plvex-1.2-$t.zip"; done)
    wave 1100 $(for t in "${targets[@]}"; do echo "cvn-gpu-karst-2.0-$t.zip"; done)
    wave 1100 $(for t in "${targets[@]}"; do echo "cvn-gpu-base-1.1-$t.zip"; done)
    printf '<html>Release notes</html>\n' >"$dir/notes.html"
    blobs+=("{\"name\":\"cvn-sdk-25.1.0-windows-x86_64.html\",\"file\":\"$dir/notes.html\"}")
    echo "[$(IFS=,; echo "${blobs[*]}")]"
}
