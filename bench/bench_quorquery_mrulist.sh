#!/bin/sh
# bench_quorquery_mrulist.sh BUILD: `quorquery -n -c mrulist` against a
# daemon whose MRU list holds 100,000 entries (one request from each of
# 100,000 loopback sources), beside the in-process walk that formats the
# same number of entries (mrufetch walk, the floor of any retrieval); the
# client's peak memory per entry; and the same retrieval while sources keep
# sending, so that entries move and answers meet changed lists. Runs inside
# the sandbox (bench/run starts it there). Every step is bounded.
set -eu
build="${1:-build}"
entries="${QUOR_BENCH_MRU_ENTRIES:-100000}"
rounds=3
qq="$build/quorquery/quorquery"
tool="$build/bench/mrufetch"
load="$build/bench/udpload"
peak="$build/bench/peakrss"
quord="$build/quord/quord"
bench=bench_quorquery_mrulist
. "$(dirname "$0")/lib/common.sh"
bench_need "$qq" "$tool" "$load" "$peak" "$quord"

# run_client NAME: one retrieval, its wall time and the peak resident
# memory of the process (kilobytes), as "seconds=S maxrss=K" in NAME, with
# its standard error in NAME.err.
run_client() {
    timeout 120 "$peak" /dev/null "$work/$1.err" "$qq" -n -c mrulist 127.0.0.1 >"$work/$1"
}
# The resident memory of a quorquery that holds no entries.
base_rss=$(field maxrss "$("$peak" /dev/null /dev/null "$qq" -n -c version)")

depth=$((entries + entries / 5))
cat >"$work/quord.conf" <<CONF
mru mindepth $depth maxdepth $depth maxage 3600
CONF
start_quord "$work/quord.log" -c "$work/quord.conf"
echo "$("$tool" fill "$entries" 127.0.0.1 123)"

best_walk=
best=
r=0
while [ "$r" -lt "$rounds" ]; do
    w=$(field seconds "$("$tool" walk "$entries")")
    if [ -z "$best_walk" ] || awk -v a="$w" -v b="$best_walk" 'BEGIN { exit !(a < b) }'; then best_walk=$w; fi
    run_client "fetch$r"
    s=$(field seconds "$(cat "$work/fetch$r")")
    if [ -z "$best" ] || awk -v a="$s" -v b="$(field seconds "$(cat "$work/$best")")" 'BEGIN { exit !(a < b) }'; then
        best="fetch$r"
    fi
    r=$((r + 1))
done
got=$(sed -n 's/.*Retrieved \([0-9]*\) unique.*/\1/p' "$work/$best.err")
secs=$(field seconds "$(cat "$work/$best")")
rss=$(field maxrss "$(cat "$work/$best")")
echo "quorquery $(tr -d '\r' <"$work/$best.err" | grep Retrieved)"

# Sources keep sending during the retrieval: a thousand busy clients, one
# request in flight at a time, renew their entries over and over.
"$load" -n 2000000 -t 20 -w 1 -s 1000 127.0.0.1 123 >"$work/load.out" 2>&1 &
load_pid=$!
sleep 1
run_client busy
kill "$load_pid" 2>/dev/null || true
wait "$load_pid" 2>/dev/null || true
load_pid=
busy_secs=$(field seconds "$(cat "$work/busy")")
busy_line=$(tr -d '\r' <"$work/busy.err" | grep Retrieved || echo "no summary: $(cat "$work/busy.err")")

awk -v f="$secs" -v w="$best_walk" -v n="$entries" -v got="${got:-0}" -v rss="$rss" -v base="$base_rss" \
    -v bs="$busy_secs" -v bl="$busy_line" 'BEGIN {
    printf "mrulist of %d entries (%d retrieved): quorquery %.3f s, in-process walk %.4f s, ratio %.1f (aim: under 1 s: %s)\n",
           n, got, f, w, f / w, (f < 1.0) ? "met" : "MISSED"
    per = (rss - base) * 1024 / (got > 0 ? got : 1)
    printf "client peak memory: %d KB, %d KB without entries: %.0f octets per entry (aim: at most 150: %s)\n",
           rss, base, per, (per <= 150) ? "met" : "MISSED"
    printf "while sources keep sending: %.3f s, %s\n", bs, bl
}'
