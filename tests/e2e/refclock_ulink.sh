#!/bin/sh
# An Ultralink model 320 on a private /dev: /dev/wwvb0 a pty that ptyplay
# plays the receiver on, the daemon and the player on one simulated clock.
# Each whole second the receiver sends a carriage return and a line feed,
# then its 24-character time code; the driver stamps each code at the
# carriage return before it, and the polls deliver samples near 0 with
# reference identifier WWVB. One 32-character line beginning with 'X' is
# no code: clk_bad_format.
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
x_line=30
{
    echo "include ulink.tpl"
    echo "start 2027-01-15T08:00:00Z"
    echo "expect line 9600 8N1 canonical"
    i=1
    while [ "$i" -le "$seconds" ]; do
        if [ "$i" -eq "$x_line" ]; then
            printf '%s\n' 'at 30 send \r\nXXYZ 02 {year}/{doy}XXXX {hour}:{minute}:{second}\x20\x20\x20'
        else
            printf 'at %d send {m320}\n' "$i"
        fi
        i=$((i + 1))
    done
    echo "at 280 end"
} >"$work/fixture"
cat >"$work/quord.conf" <<CONF
server 127.127.34.0 minpoll 4
disable ntp
statsdir $work/stats/
statistics peerstats protostats clockstats
filegen peerstats file peerstats type none enable
filegen protostats file protostats type none enable
filegen clockstats file clockstats type none enable
rlimit memlock 0
CONF

play "$work/fixture" /dev/wwvb0
start_daemon "$log" "$work/quord.out" -c "$work/quord.conf" || fail "daemon did not start"

samples() { awk '$3 == "127.127.34.0" && $5 != "0.000000000"' "$work/stats/peerstats" 2>/dev/null | wc -l; }
three_samples() { [ "$(samples)" -ge 3 ]; }
wait_until 120 three_samples || fail "$(samples) samples, not 3"
awk '$3 == "127.127.34.0" && $5 != "0.000000000" { if ($5 < -0.05 || $5 > 0.05) bad = 1 }
     END { exit bad }' "$work/stats/peerstats" || fail "a sample beyond 50 ms"
# What each poll wrote to clockstats is the last code.
awk '$3 == "127.127.34.0" { if ($4 != "5A2027015" || $5 !~ /^08:[0-5][0-9]:[0-5][0-9]\.00$/) bad = 1 }
     END { exit bad }' "$work/stats/clockstats" || fail "clockstats lines are not the codes"
grep -q 'ULINK_M320(0) .* clk_bad_format$' "$work/stats/protostats" || fail "the X line no bad format"
refid=$(clock_var 127.127.34.0 refid)
[ "$refid" = WWVB ] || fail "reference identifier '$refid', not WWVB"

# The play met its line check and every expectation.
grep -q -e "did not" -e "the line is" "$work/play.out" && fail "play: $(cat "$work/play.out")"

stop_daemon
echo "refclock_ulink: all checks passed"
