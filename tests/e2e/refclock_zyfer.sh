#!/bin/sh
# The Zyfer GPStarplus driver on a private /dev: a receiver played on
# /dev/zyfer0 sends its "!TIME" message each whole second, in two pieces
# every fifth second; the driver writes nothing to it and the daemon
# synchronizes to it: stratum 1, reference "GPS".
set -eu
if [ -z "${QUOR_DEVNS:-}" ]; then
    QUOR_DEVNS=1 exec "$QUOR_BUILD/tests/refclock/devns" /bin/sh "$0" "$@"
fi
. "$(dirname "$0")/lib/quord_e2e.sh"
. "$(dirname "$0")/lib/refclock_e2e.sh"
log="$work/quord.log"
logs="quord.log quord.out play.out transcript stats/clockstats"
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0"

{
    echo "include zyfer.tpl"
    echo "start 2027-01-15T08:00:00Z"
    s=1
    while [ "$s" -le 240 ]; do
        if [ $((s % 5)) -eq 0 ]; then
            echo "at $s send !TIME,{year},{doy},{hour}"
            echo "at $s.001 send ,{minute},{second},2,4,1\\r\\n"
        else
            echo "at $s send {zyfertime}"
        fi
        s=$((s + 1))
    done
    echo "at 250 end"
} >"$work/fixture"
clock_conf "server 127.127.42.0 minpoll 4"
play "$work/fixture" /dev/zyfer0
start_daemon "$log" "$work/quord.out" -c "$work/quord.conf" || fail "daemon did not start"
grep -qE 'zyfer\(0\) fd: [0-9]+ dev </dev/zyfer0>' "$log" || fail "the start was not logged"

wait_until 150 synced_to 47505300 || fail "not synchronized to the receiver; last reply: ${reply:-none}"
# Every message in clockstats whole, the split ones too.
wait_until 30 grep -q ' 127\.127\.42\.0 !TIME,2027,015,08,00,05,2,4,1$' "$work/stats/clockstats" ||
    fail "the message split over two reads was not gathered"
awk '$3 == "127.127.42.0" && length($4) != 29 { bad = 1 } END { exit bad }' \
    "$work/stats/clockstats" || fail "a clockstats message is not 29 characters"
[ -z "$(written "$work/transcript")" ] || fail "the driver wrote: $(written "$work/transcript")"

stop_daemon
echo "refclock_zyfer: all checks passed"
