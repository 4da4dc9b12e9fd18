# Shared by the bench_*.sh scripts, which set bench to their name and then
# source this file. Every wait here is bounded.

# The scripts' folder, and the processes they may leave running: killed at
# exit with the folder removed.
work=$(mktemp -d)
quord_pid=
echo_pid=
load_pid=
bench_cleanup() {
    for p in $load_pid $echo_pid $quord_pid; do kill -9 "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap bench_cleanup EXIT

# bench_need PROGRAM...: fails unless each PROGRAM is built and this shell
# runs inside the sandbox.
bench_need() {
    for p in "$@"; do
        [ -x "$p" ] || { echo "$bench: $p is not built" >&2; exit 1; }
    done
    if [ "${QUOR_SANDBOXED:-}" != 1 ]; then
        echo "$bench: run me through the sandbox" >&2
        exit 1
    fi
}

# field NAME LINE: the value of NAME=value in a line of words.
field() { printf '%s\n' "$2" | tr ' ' '\n' | sed -n "s/^$1=//p"; }

# wait_for FILE PATTERN: up to 10 s for a line matching an extended
# regular expression to appear in FILE.
wait_for() {
    i=0
    while [ "$i" -lt 50 ]; do
        grep -qE -- "$2" "$1" 2>/dev/null && return 0
        sleep 0.2
        i=$((i + 1))
    done
    return 1
}

# start_quord LOG [ARGS...]: quord -n on 127.0.0.1:123 logging to LOG (its
# output in LOG.out); sets quord_pid once it listens.
start_quord() {
    qlog=$1
    shift
    "$quord" -n -l "$qlog" "$@" >"$qlog.out" 2>&1 &
    quord_pid=$!
    if ! wait_for "$qlog" "Listen normally on [0-9]+ [^ ]+ 127[.]0[.]0[.]1:123\$"; then
        echo "$bench: quord is not listening on 127.0.0.1:123; its log:" >&2
        tail -20 "$qlog" >&2 2>/dev/null || true
        exit 1
    fi
}

# stop PID: SIGTERM, up to 5 s to go, then SIGKILL.
stop() {
    kill -TERM "$1" 2>/dev/null || return 0
    i=0
    while kill -0 "$1" 2>/dev/null && [ "$i" -lt 25 ]; do
        sleep 0.2
        i=$((i + 1))
    done
    kill -9 "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}

# run_times: the milliseconds of the "run N: X ms" lines that the timers
# (startline, firstreply) print, one a line.
run_times() { sed -n 's/^run [0-9]*: \([0-9.]*\) ms$/\1/p'; }
# median_of FILE: the median of the numbers in FILE, one a line ("none"
# when there are none).
median_of() {
    sort -n "$1" | awk '{ v[NR] = $1 } END { if (NR == 0) print "none"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
# compare A FILE_A B FILE_B WHAT AIM: the runs and median of A and of B
# (times in FILE_A and FILE_B, "median X ms WHAT"), then "ratio A/B: R
# (aim: AIM)", or "none" for a program that gave no time.
compare() {
    _ca=$(median_of "$2")
    _cb=$(median_of "$4")
    echo "$1: $(wc -l <"$2") runs, median $_ca ms $5"
    echo "$3: $(wc -l <"$4") runs, median $_cb ms $5"
    if [ "$_ca" = none ] || [ "$_cb" = none ]; then
        echo "ratio $1/$3: none (a program gave no time)"
    else
        awk -v a="$_ca" -v b="$_cb" -v n="$1/$3" -v aim="$6" \
            'BEGIN { printf "ratio %s: %.2f (aim: %s)\n", n, a / b, aim }'
    fi
}
# start_orphan_quord NTPONCE: quord -n on 127.0.0.1:123 as an orphan at
# stratum 5 (no queries), and up to 20 s until NTPONCE sees it at stratum 5.
start_orphan_quord() {
    printf 'tos orphan 5 orphanwait 0\nrestrict default nomodify notrap nopeer noquery\nrlimit memlock 0\n' \
        >"$work/quord.conf"
    start_quord "$work/quord.log" -c "$work/quord.conf"
    i=0
    until "$1" 127.0.0.1 2>/dev/null | grep -q " s5\$"; do
        i=$((i + 1))
        [ "$i" -lt 100 ] || { echo "$bench: quord did not come to stratum 5" >&2; exit 1; }
        sleep 0.2
    done
}
