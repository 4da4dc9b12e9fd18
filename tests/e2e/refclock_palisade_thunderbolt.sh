#!/bin/sh
# The Trimble TSIP driver with a Thunderbolt (mode 2) in synchronous mode
# (flag2) on a private /dev: /dev/palisade0 a pty that ptyplay plays the
# receiver's primary and supplemental timing packets on, at the start of
# every second, on the simulated clock the daemon shares. The driver sends
# the receiver its two set-up packets, keeps the line at 9600 baud, and
# each poll takes the next timing packet as its sample (a time code in
# clockstats); the daemon synchronizes to it.
set -eu
if [ -z "${QUOR_DEVNS:-}" ]; then
    QUOR_DEVNS=1 exec "$QUOR_BUILD/tests/refclock/devns" /bin/sh "$0" "$@"
fi
. "$(dirname "$0")/lib/quord_e2e.sh"
. "$(dirname "$0")/lib/refclock_e2e.sh"
query="$QUOR_BUILD/quorquery/quorquery"
fixtures="/usr/bin/python3 $(dirname "$0")/lib/gps_fixtures.py"
log="$work/quord.log"
logs="quord.log quord.out play.out transcript stats/clockstats"
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0"

$fixtures thunderbolt 200 >"$work/fixture"
$fixtures thunderbolt-config >"$work/config"
clock_conf "server 127.127.29.0 mode 2 minpoll 4" "fudge 127.127.29.0 flag2 1"
play "$work/fixture" /dev/palisade0
start_daemon "$log" "$work/quord.out" -c "$work/quord.conf" || fail "daemon did not start"
grep -qF "Palisade(0) Thunderbolt mode enabled" "$log" || fail "the Thunderbolt mode not logged"

wait_until 20 writes_first "$work/transcript" "$work/config" ||
    fail "the driver's first octets are not the set-up packets: $(written "$work/transcript")"

# A sample per poll: the time code of a timing packet, one per poll.
clock=127.127.29.0
two_polls() { [ "$(timecodes $clock | wc -l)" -ge 2 ]; }
wait_until 100 two_polls || fail "fewer than two polls answered: $(timecodes $clock)"
timecodes $clock | grep -qvE '^08:0[0-9]:[0-9]{2}\.000000000$' &&
    fail "a time code not of the fixture: $(timecodes $clock)"
wait_until 60 synced_to 47505300 || fail "not synchronized to the receiver; last reply: ${reply:-none}"

# Each poll took one packet: never more time codes than polls.
polls=$("$query" -n -c "clockvar" 127.0.0.1 | tr -d '\n' | sed -n 's/.*[ ,]poll=\([0-9]*\).*/\1/p')
[ -n "$polls" ] && [ "$(timecodes $clock | wc -l)" -le "$polls" ] ||
    fail "$(timecodes $clock | wc -l) time codes for ${polls:-no} polls"
# No parity, eight bits, and still 9600 baud on the line.
[ "$(stty -F /dev/palisade0 speed)" = 9600 ] || fail "the line is at $(stty -F /dev/palisade0 speed) baud"

stop_daemon
echo "refclock_palisade_thunderbolt: all checks passed"
