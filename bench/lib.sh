# Timing helpers shared by the benchmark scripts. Source after setup.sh.

RUNS=${RUNS:-3}

# before_run: each script may redefine it to clear what a run leaves behind.
before_run() { :; }

# best_of CMD...: the fastest wall time (s) over $RUNS runs, that run's peak
# resident memory (KiB) and its processor time (user + system, s); "0 0 0"
# and a note on stderr when CMD fails. With WALLS naming a file, every run's
# wall time is added to it (see median).
best_of() {
    local best="" rss="" cpu="" out t m u s _
    for _ in $(seq "$RUNS"); do
        before_run
        out=$( { /usr/bin/time -f '%e %M %U %S' "$@" >/dev/null; } 2>&1 | tail -1) || true
        case "$out" in *[!0-9.\ ]*|"") echo "!! $* failed: $out" >&2; echo "0 0 0"; return ;; esac
        read -r t m u s <<<"$out"
        [ -z "${WALLS:-}" ] || echo "$t" >>"$WALLS"
        if [ -z "$best" ] || awk "BEGIN{exit !($t < $best)}"; then
            best=$t; rss=$m; cpu=$(awk "BEGIN{printf \"%.2f\", $u + $s}")
        fi
    done
    before_run
    echo "$best $rss $cpu"
}

# median FILE: the median of the numbers in FILE, one a line; 0 for none.
median() {
    sort -n "$1" | awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2];
                                             else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# build_at COMMIT DIR: velkin_repository_bench as of COMMIT, built once from
# git into DIR (DIR/build/velkin_repository_bench).
build_at() {
    local commit dir=$2
    commit=$(git -C "$ROOT" rev-parse "$1^{commit}") || return 1
    [ "$(cat "$dir/commit" 2>/dev/null)" = "$commit" ] && [ -x "$dir/build/velkin_repository_bench" ] &&
        return 0
    echo "== building velkin as of $1 into ${dir#"$ROOT/"}"
    rm -rf "$dir"; mkdir -p "$dir/source"
    git -C "$ROOT" archive "$commit" | tar -x -C "$dir/source" &&
        cmake -S "$dir/source" -B "$dir/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELKIN_TESTS=OFF \
            >/dev/null &&
        cmake --build "$dir/build" -j "$(nproc)" --target velkin_repository_bench >/dev/null &&
        echo "$commit" >"$dir/commit"
}

ratio() { awk "BEGIN{printf \"%.2f\", $1 / $2}"; }

warn() { echo "!! $*"; }
# Arithmetic that prints "-" instead of failing on a missing figure.
calc() { awk "BEGIN{ if ($2 == 0) print \"-\"; else printf \"$1\", $3 }"; }
mib() { calc %.1f 1 "$1 / 1024"; }            # KiB -> MiB

# The link simulator's settings: MiB/s per connection, ms one way, MiB/s in all.
LINK_RATE=${LINK_RATE:-25}
LINK_DELAY=${LINK_DELAY:-20}
LINK_CAP=${LINK_CAP:-400}
LINK_PID=""
# start_link UPSTREAM_PORT: velkin_link in front of a local port, its output
# and counters in $WORK (link.out, link.stats); sets LINK_PID and LINK_PORT.
start_link() {
    "$ROOT/build/velkin_link" --upstream "$1" --rate "$LINK_RATE" --delay "$LINK_DELAY" \
        --cap "$LINK_CAP" --stats "$WORK/link.stats" >"$WORK/link.out" 2>&1 &
    LINK_PID=$!
    local _
    for _ in $(seq 100); do
        [ -s "$WORK/link.out" ] && break
        sleep 0.05
    done
    LINK_PORT=$(head -1 "$WORK/link.out")
    [[ $LINK_PORT =~ ^[0-9]+$ ]] || { warn "the link did not start: $(cat "$WORK/link.out")"; exit 1; }
}
# link_signal SIGNAL: has the link write its counters ($WORK/link.stats) and
# prints them as "connections requests bytes_to_client" (USR1); USR2 zeroes
# them first.
link_signal() {
    local stats="$WORK/link.stats" _
    rm -f "$stats"
    kill -"$1" "$LINK_PID" 2>/dev/null || { echo "0 0 0"; return; }
    for _ in $(seq 100); do
        [ -s "$stats" ] && break
        sleep 0.02
    done
    sed -n 's/^connections=\([0-9]*\) requests=\([0-9]*\) bytes_to_client=\([0-9]*\)$/\1 \2 \3/p' "$stats"
}
