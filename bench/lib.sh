# Timing helpers shared by the benchmark scripts. Source after setup.sh.

RUNS=${RUNS:-3}

# before_run: each script may redefine it to clear what a run leaves behind.
before_run() { :; }

# best_of CMD...: the fastest wall time (s) over $RUNS runs, that run's peak
# resident memory (KiB) and its processor time (user + system, s); "0 0 0"
# and a note on stderr when CMD fails.
best_of() {
    local best="" rss="" cpu="" out t m u s _
    for _ in $(seq "$RUNS"); do
        before_run
        out=$( { /usr/bin/time -f '%e %M %U %S' "$@" >/dev/null; } 2>&1 | tail -1) || true
        case "$out" in *[!0-9.\ ]*|"") echo "!! $* failed: $out" >&2; echo "0 0 0"; return ;; esac
        read -r t m u s <<<"$out"
        if [ -z "$best" ] || awk "BEGIN{exit !($t < $best)}"; then
            best=$t; rss=$m; cpu=$(awk "BEGIN{printf \"%.2f\", $u + $s}")
        fi
    done
    before_run
    echo "$best $rss $cpu"
}

ratio() { awk "BEGIN{printf \"%.2f\", $1 / $2}"; }
