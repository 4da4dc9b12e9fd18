#!/bin/sh
# The TrueTime driver on a private /dev and a private layer over /tmp:
# /dev/true0 a pty that ptyplay plays a TM clock on, the daemon and the
# player on one simulated clock. The clock is silent until it is asked
# "F18\r", which it answers with its banner; then it echoes its set-up
# (F50, F51), and from 90 s on it sends a time code every second. The
# driver asks in turn whether it is a GOES, a TL-3, an OMEGA or a TM clock,
# recognises it by the banner, sets it up, and the daemon synchronizes to
# it: stratum 1, reference "TRUE". flag2 writes /tmp/true0.debug.
set -eu
if [ -z "${QUOR_DEVNS:-}" ]; then
    QUOR_DEVNS=1 exec "$QUOR_BUILD/tests/refclock/devns" --tmp /bin/sh "$0" "$@"
fi
. "$(dirname "$0")/lib/quord_e2e.sh"
. "$(dirname "$0")/lib/refclock_e2e.sh"
log="$work/quord.log"
logs="quord.log quord.out play.out transcript stats/clockstats"
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0"
# Over the host's /tmp: a file left there is only hidden here.
rm -f /tmp/true0.debug

{
    echo "include true.tpl"
    echo "start 2027-01-15T08:00:00Z"
    printf '%s\n' 'on F18\r send {banner}' 'on F50\r send F50\r' 'on F51\r send F51\r'
    s=90
    while [ "$s" -le 280 ]; do
        echo "at $s send {timecode}"
        s=$((s + 1))
    done
} >"$work/fixture"
clock_conf "server 127.127.5.0 minpoll 4" "fudge 127.127.5.0 flag2 1"
play "$work/fixture" /dev/true0
start_daemon "$log" "$work/quord.out" -c "$work/quord.conf" || fail "daemon did not start"

wait_until 240 synced_to 54525545 || fail "not synchronized to the clock; last reply: ${reply:-none}"

# The questions in turn, the TM clock's banner twice, its set-up.
expected='\x03\rP\rST0QVC\rF18\rF18\rF50\rF51\rF08\r'
[ "$(written "$work/transcript")" = "$expected" ] ||
    fail "the driver wrote $(written "$work/transcript"), not $expected"
grep -q ' 127\.127\.5\.0  TRUETIME Mk III$' "$work/stats/clockstats" || fail "no banner in clockstats"
grep -qE ' 127\.127\.5\.0 015:08:0[1-4]:[0-5][0-9] $' "$work/stats/clockstats" ||
    fail "no time code in clockstats"

# The debug file: every line the unit's, the events and commands in it.
[ -s /tmp/true0.debug ] || fail "no debug file"
if grep -qv '^true0: ' /tmp/true0.debug; then
    fail "a debug line without its prefix: $(grep -v '^true0: ' /tmp/true0.debug | head -n 1)"
fi
grep -qF "true0: clock unknown, state InqTM, event F18" /tmp/true0.debug || fail "no F18 event in the debug file"
grep -qF "true0: clock tm, state F50, event F51" /tmp/true0.debug || fail "no F51 event in the debug file"
grep -qF "true0: Send 'F08" /tmp/true0.debug || fail "no F08 command in the debug file"

stop_daemon
echo "refclock_true: all checks passed"
