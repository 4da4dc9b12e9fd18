#!/bin/sh
# The Rockwell Jupiter driver on a private /dev: /dev/gps0 a pty that
# ptyplay plays a receiver on (a position and a time mark every second,
# each mark announcing the next pulse), the pulses through the PPS fake of
# the same pty, the daemon and the player on one simulated clock. The
# driver configures the receiver (cancel all, ask for its identification,
# time marks and positions every second, a static platform), pairs each
# pulse with the mark before it from the second mark on, and the daemon
# synchronizes to it: stratum 1, reference "GPS".
set -eu
if [ -z "${QUOR_DEVNS:-}" ]; then
    QUOR_DEVNS=1 exec "$QUOR_BUILD/tests/refclock/devns" /bin/sh "$0" "$@"
fi
. "$(dirname "$0")/lib/quord_e2e.sh"
. "$(dirname "$0")/lib/refclock_e2e.sh"
fixtures="/usr/bin/python3 $(dirname "$0")/lib/gps_fixtures.py"
log="$work/quord.log"
logs="quord.log quord.out play.out transcript stats/clockstats"
mkdir /dev/edges
export QUOR_TEST_PPS_DIR=/dev/edges
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0"

$fixtures jupiter 200 >"$work/fixture"
$fixtures jupiter-config >"$work/config"
clock_conf "server 127.127.31.0 minpoll 4"
play "$work/fixture" /dev/gps0
start_daemon "$log" "$work/quord.out" -c "$work/quord.conf" || fail "daemon did not start"

# The configuration, in its order, before anything else the driver writes.
wait_until 20 writes_first "$work/transcript" "$work/config" ||
    fail "the driver's first octets are not the configuration: $(written "$work/transcript")"
wait_until 120 synced_to 47505300 || fail "not synchronized to the receiver; last reply: ${reply:-none}"

# The driver's diagnostics: the first mark only announces, the next ones
# name the second of the pulse they were paired with.
marks() { awk '$3 == "127.127.31.0" && $4 == "UTC" { print $5 }' "$work/stats/clockstats"; }
[ "$(marks | head -n 1)" = "<none>" ] || fail "the first time mark is not the one without a pulse"
[ "$(marks | sed -n 2p)" = "Fri" ] || fail "the second time mark names no time"
grep -q ' 127\.127\.31\.0 init receiver$' "$work/stats/clockstats" || fail "no init receiver line"
grep -q ' 127\.127\.31\.0 UTC Fri Jan 15 08:0[0-9]:[0-9][0-9] 2027 (gweek/sweek 2453/4608[0-9][0-9])$' \
    "$work/stats/clockstats" || fail "no time mark line of the fixture's hour"
if grep -qE ' 127\.127\.31\.0 (bad|syncing|gps sweek)' "$work/stats/clockstats"; then
    fail "the stream was not read cleanly"
fi

stop_daemon
echo "refclock_jupiter: all checks passed"
