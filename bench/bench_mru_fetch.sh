#!/bin/sh
# bench_mru_fetch.sh BUILD: fetching a daemon's MRU list of 100,000 entries
# through mode 6 on loopback, against walking the same number of entries in
# one process; and the daemon's reply rate to plain clients while a fetch
# runs, against the rate without one. Runs inside the sandbox (bench/run
# starts it there). Every step is bounded.
set -eu
build="${1:-build}"
entries="${QUOR_BENCH_MRU_ENTRIES:-100000}"
rounds=3
tool="$build/bench/mrufetch"
load="$build/bench/udpload"
quord="$build/quord/quord"
bench=bench_mru_fetch
. "$(dirname "$0")/lib/common.sh"
bench_need "$tool" "$load" "$quord"

# best NAME LINE KEY: keeps LINE in $work/NAME when its KEY is the lowest
# (times) so far.
keep_lowest() {
    v=$(field "$3" "$2")
    if [ ! -f "$work/$1" ] || awk -v a="$v" -v b="$(field "$3" "$(cat "$work/$1")")" 'BEGIN { exit !(a < b) }'; then
        printf '%s\n' "$2" >"$work/$1"
    fi
}
keep_highest() {
    v=$(field "$3" "$2")
    if [ ! -f "$work/$1" ] || [ "${v:-0}" -gt "$(field "$3" "$(cat "$work/$1")")" ]; then
        printf '%s\n' "$2" >"$work/$1"
    fi
}

depth=$((entries + entries / 5))
cat >"$work/quord.conf" <<CONF
mru mindepth $depth maxdepth $depth maxage 3600
CONF
start_quord "$work/quord.log" -c "$work/quord.conf"

fill=$("$tool" fill "$entries" 127.0.0.1 123)
echo "$fill"

# The walk in one process: the floor of any retrieval.
r=0
while [ "$r" -lt "$rounds" ]; do
    keep_lowest walk "$("$tool" walk "$entries")" seconds
    r=$((r + 1))
done
# Fetches alone, best of the rounds.
r=0
while [ "$r" -lt "$rounds" ]; do
    keep_lowest fetch "$("$tool" fetch 127.0.0.1 123)" seconds
    r=$((r + 1))
done
# Plain client replies without and with a fetch running beside.
r=0
while [ "$r" -lt "$rounds" ]; do
    keep_highest idle "$("$load" -n 20000 -t 5 127.0.0.1 123 | head -1)" rate
    "$tool" fetch 127.0.0.1 123 >"$work/beside.out" &
    fetch_pid=$!
    keep_highest busy "$("$load" -n 20000 -t 5 127.0.0.1 123 | head -1)" rate
    wait "$fetch_pid" || true
    r=$((r + 1))
done
stop "$quord_pid"
quord_pid=

printf 'walk   %s\n' "$(cat "$work/walk")"
printf 'fetch  %s\n' "$(cat "$work/fetch")"
printf 'idle   %s\n' "$(cat "$work/idle")"
printf 'busy   %s\n' "$(cat "$work/busy")"
got=$(field entries "$(cat "$work/fetch")")
[ "${got:-0}" -ge "$entries" ] || echo "note: the fetch gave $got entries of $entries"
awk -v f="$(field seconds "$(cat "$work/fetch")")" -v w="$(field seconds "$(cat "$work/walk")")" \
    -v i="$(field rate "$(cat "$work/idle")")" -v b="$(field rate "$(cat "$work/busy")")" \
    -v n="$entries" 'BEGIN {
    printf "MRU list of %d entries: fetch %.3f s, in-process walk %.4f s, ratio %.1f (aim: fetch under 1 s: %s)\n",
           n, f, w, f / w, (f < 1.0) ? "met" : "MISSED"
    if (i > 0)
        printf "client replies: %d/s idle, %d/s during a fetch, ratio %.2f\n", i, b, b / i
}'
