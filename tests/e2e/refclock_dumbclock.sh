#!/bin/sh
# A dumb clock on a private /dev: /dev/dumbclock0 a pty that ptyplay plays
# the clock on, the daemon (in Europe/Berlin) and the player on one
# simulated clock, from 23:59:30 local time on. Each whole second the
# clock sends a carriage return, a line feed and its local time of day;
# the driver takes the date from the host and carries it across local
# midnight: samples near 0 on both sides, never clk_bad_time.
set -eu
if [ -z "${QUOR_DEVNS:-}" ]; then
    QUOR_DEVNS=1 exec "$QUOR_BUILD/tests/refclock/devns" /bin/sh "$0" "$@"
fi
. "$(dirname "$0")/lib/quord_e2e.sh"
. "$(dirname "$0")/lib/refclock_e2e.sh"
log="$work/quord.log"
logs="quord.log quord.out play.out stats/peerstats stats/protostats stats/clockstats"
mkdir "$work/stats"
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0"

seconds=60
{
    echo "include dumbclock.tpl"
    echo "start 2027-01-15T22:59:30Z"
    echo "expect line 9600 8N1 canonical"
    echo "zone +01:00"
    i=1
    while [ "$i" -le "$seconds" ]; do
        printf 'at %d send {tick}\n' "$i"
        i=$((i + 1))
    done
    echo "at 280 end"
} >"$work/fixture"
cat >"$work/quord.conf" <<CONF
server 127.127.33.0 minpoll 4
disable ntp
statsdir $work/stats/
statistics peerstats protostats clockstats
filegen peerstats file peerstats type none enable
filegen protostats file protostats type none enable
filegen clockstats file clockstats type none enable
rlimit memlock 0
CONF

play "$work/fixture" /dev/dumbclock0
TZ=Europe/Berlin start_daemon "$log" "$work/quord.out" -c "$work/quord.conf" ||
    fail "daemon did not start"

lines() { awk -v t="$1" '$3 == "127.127.33.0" && index($4, t) == 1' "$work/stats/clockstats" 2>/dev/null | wc -l; }
after_midnight() { [ "$(lines 00:00:)" -ge 10 ]; }
wait_until 120 after_midnight || fail "$(lines 00:00:) samples after midnight"
[ "$(lines 23:59:)" -ge 10 ] || fail "$(lines 23:59:) samples before midnight"
! grep -q 'clk_bad_time' "$work/stats/protostats" || fail "a bad time across midnight"
awk '$3 == "127.127.33.0" && $5 != "0.000000000" { if ($5 < -0.05 || $5 > 0.05) bad = 1 }
     END { exit bad }' "$work/stats/peerstats" || fail "a sample beyond 50 ms"
refid=$(clock_var 127.127.33.0 refid)
[ "$refid" = dumb ] || fail "reference identifier '$refid', not dumb"

# The play met its line check and every expectation.
grep -q -e "did not" -e "the line is" "$work/play.out" && fail "play: $(cat "$work/play.out")"

stop_daemon
echo "refclock_dumbclock: all checks passed"
