#!/bin/sh
# A Chrono-log K on a private /dev: /dev/chronolog0 a pty that ptyplay
# plays the clock on, the daemon (in Europe/Berlin) and the player on one
# simulated clock. Each whole second the clock sends its local time of day
# ("Z HH:MM:SS"), each after a carriage return and a line feed; its first
# date line ("Y YY/MM/DD") comes only after 10 s. The time lines before it
# give nothing, those after it samples near 0, identifier "chro".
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

seconds=50
date_at=10
{
    echo "include chronolog.tpl"
    echo "start 2027-01-15T08:00:00Z"
    echo "expect line 2400 8N1 canonical"
    echo "zone +01:00"
    i=1
    while [ "$i" -le "$seconds" ]; do
        printf 'at %d send {time}\n' "$i"
        [ "$i" -ne "$date_at" ] || printf 'at %d.5 send {date}\n' "$i"
        i=$((i + 1))
    done
    echo "at 280 end"
} >"$work/fixture"
cat >"$work/quord.conf" <<CONF
server 127.127.32.0 minpoll 4
disable ntp
statsdir $work/stats/
statistics peerstats protostats clockstats
filegen peerstats file peerstats type none enable
filegen protostats file protostats type none enable
filegen clockstats file clockstats type none enable
rlimit memlock 0
CONF

play "$work/fixture" /dev/chronolog0
TZ=Europe/Berlin start_daemon "$log" "$work/quord.out" -c "$work/quord.conf" ||
    fail "daemon did not start"

samples() { awk '$3 == "127.127.32.0"' "$work/stats/clockstats" 2>/dev/null | wc -l; }
thirty() { [ "$(samples)" -ge 30 ]; }
wait_until 120 thirty || fail "$(samples) samples"
# The first time taken is the first line after the date (the line of
# 09:00:10 ends at the date's carriage return, before the date).
first=$(awk '$3 == "127.127.32.0" { print $4, $5; exit }' "$work/stats/clockstats")
[ "$first" = "Z 09:00:11" ] || fail "first sample '$first', not of 09:00:11"
awk '$3 == "127.127.32.0" && $5 != "0.000000000" { if ($5 < -0.05 || $5 > 0.05) bad = 1 }
     END { exit bad }' "$work/stats/peerstats" || fail "a sample beyond 50 ms"
! grep -q 'CHRONOLOG(0) .* clk_' "$work/stats/protostats" || fail "clock events: $(grep clk_ "$work/stats/protostats")"
refid=$(clock_var 127.127.32.0 refid)
[ "$refid" = chro ] || fail "reference identifier '$refid', not chro"

# The play met its line check and every expectation.
grep -q -e "did not" -e "the line is" "$work/play.out" && fail "play: $(cat "$work/play.out")"

stop_daemon
echo "refclock_chronolog: all checks passed"
