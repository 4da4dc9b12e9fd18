#!/bin/sh
# The PSTI/Traconex driver on a private /dev: two receivers, the daemon
# and the players on one simulated clock (day 123). /dev/wwv0 answers
# each "QTQDQM" with the time, the date and a synchronized WWVH status
# rendered at that moment; the daemon synchronizes to it: stratum 1,
# reference "WWVH". /dev/wwv1 sends the three lines every second on its
# own, the status unsynchronized ('7') from 40 s to 70 s: its
# association shows the alarm then and takes samples again after.
set -eu
if [ -z "${QUOR_DEVNS:-}" ]; then
    QUOR_DEVNS=1 exec "$QUOR_BUILD/tests/refclock/devns" --tmp /bin/sh "$0" "$@"
fi
. "$(dirname "$0")/lib/quord_e2e.sh"
. "$(dirname "$0")/lib/refclock_e2e.sh"
log="$work/quord.log"
logs="quord.log quord.out play.out play1.out transcript transcript1 stats/clockstats"
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0"
query="$QUOR_BUILD/quorquery/quorquery"

{
    echo "include pst.tpl"
    echo "start 2027-05-03T08:00:00Z"
    echo 'on QTQDQM send {answer}'
    echo "at 280 end"
} >"$work/fixture"
{
    echo "include pst.tpl"
    echo "start 2027-05-03T08:00:00Z"
    s=1
    while [ "$s" -le 150 ]; do
        if [ "$s" -ge 40 ] && [ "$s" -lt 70 ]; then
            echo "at $s send {unsynced_answer}"
        else
            echo "at $s send {answer}"
        fi
        s=$((s + 1))
    done
} >"$work/fixture1"
clock_conf "server 127.127.3.0 minpoll 4" "server 127.127.3.1 minpoll 4"
play "$work/fixture" /dev/wwv0
play "$work/fixture1" /dev/wwv1 1
start_daemon "$log" "$work/quord.out" -c "$work/quord.conf" || fail "daemon did not start"

# "WWVH" as eight hex digits.
wait_until 120 synced_to 57575648 || fail "not synchronized to the clock; last reply: ${reply:-none}"

case "$(written "$work/transcript")" in
QTQDQM*) ;;
*) fail "the driver wrote $(written "$work/transcript"), not the queries" ;;
esac
wait_until 60 grep -qE ' 127\.127\.3\.0 P08:0[0-4]:[0-5][0-9]\.[0-9]{3}F ABCDEFGHI123 XXXXXXXXX8XXH 0005 $' \
    "$work/stats/clockstats" || fail "no answer in clockstats"

# The first clock's variables: the station, the whole time code; its
# sample near 0.
cv=$("$query" -n -c "cv &1" 127.0.0.1 | tr -d '\n')
case "$cv" in
*'timecode="P08:0'*'ABCDEFGHI123 XXXXXXXXX8XXH 0005 "'*) ;;
*) fail "the clock variables lack the time code: $cv" ;;
esac
case "$cv" in *'refid=WWVH'*) ;; *) fail "the clock variables lack refid WWVH: $cv" ;; esac
offset=$("$query" -n -c "rv &1 offset" 127.0.0.1 | tr -d '\n' | sed -n 's/.*offset=\([-0-9.]*\).*/\1/p')
[ -n "$offset" ] || fail "no offset of the first clock"
awk -v o="$offset" 'BEGIN { exit !(o > -50 && o < 50) }' || fail "offset $offset ms is not near 0"

# The second clock: an unsynchronized status stops its delivery, a
# synchronized one resumes it.
leap_of_2() { "$query" -n -c "rv &2 leap" 127.0.0.1 | tr -d '\n' | sed -n 's/.*leap=\([0-9]*\).*/\1/p'; }
leap_is() { [ "$(leap_of_2)" = "$1" ]; }
wait_until 90 leap_is 11 || fail "the unsynchronized status left leap $(leap_of_2)"
wait_until 60 grep -qE ' 127\.127\.3\.1 P08:0[0-9]:[0-5][0-9]\.[0-9]{3}F ABCDEFGHI123 XXXXXXXXX7XXH 0005 $' \
    "$work/stats/clockstats" || fail "no unsynchronized answer in clockstats"
wait_until 60 leap_is 00 || fail "the synchronized status did not resume: leap $(leap_of_2)"

stop_daemon
echo "refclock_pst: all checks passed"
