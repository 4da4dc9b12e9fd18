#!/bin/sh
# The hopf serial driver on a private /dev: a receiver played on
# /dev/hopfclock0 sends its time line each whole second; each poll takes
# the first line after it, and the daemon synchronizes to it: stratum 1,
# reference "hopf". The driver writes nothing to the receiver.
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
    echo "include hopfser.tpl"
    echo "start 2027-01-15T08:00:00Z"
    s=1
    while [ "$s" -le 240 ]; do
        echo "at $s send {hopfline}"
        s=$((s + 1))
    done
    echo "at 250 end"
} >"$work/fixture"
clock_conf "server 127.127.38.0 minpoll 4"
play "$work/fixture" /dev/hopfclock0
start_daemon "$log" "$work/quord.out" -c "$work/quord.conf" || fail "daemon did not start"
grep -qE 'hopfSerialClock\(0\) fd: [0-9]+ dev: /dev/hopfclock0' "$log" || fail "the start was not logged"

wait_until 150 synced_to 686f7066 || fail "not synchronized to the receiver; last reply: ${reply:-none}"
# One line per poll in clockstats, not one per second.
lines() { awk '$3 == "127.127.38.0"' "$work/stats/clockstats" | wc -l; }
polls_seen() { [ "$(lines)" -ge 3 ]; }
wait_until 60 polls_seen || fail "fewer than three polls answered"
awk '$3 == "127.127.38.0" && $4 !~ /^850800[0-9][0-9]150127$|^8508[0-9][0-9][0-9][0-9]150127$/ { bad = 1 } END { exit bad }' \
    "$work/stats/clockstats" || fail "a clockstats line is not a time line of the fixture"
awk '$3 == "127.127.38.0" { n++; if (n > 1 && $2 - last < 10) near = 1; last = $2 } END { exit near }' \
    "$work/stats/clockstats" || fail "more than one line per poll taken"
[ -z "$(written "$work/transcript")" ] || fail "the driver wrote: $(written "$work/transcript")"

stop_daemon
echo "refclock_hopfser: all checks passed"
