#!/bin/sh
# The PPS driver on a private /dev, its device /dev/pps0 a pty that ptyplay
# plays a pulse a second on (the edges through the PPS fake), the daemon
# and the player on one simulated clock. The daemon synchronizes to the
# local clock only after 20 s: until then the driver takes nothing; from
# then on a sample a second, each written to clockstats (flag4); when the
# pulses stop, its next empty poll reports clk_no_reply.
set -eu
if [ -z "${QUOR_DEVNS:-}" ]; then
    QUOR_DEVNS=1 exec "$QUOR_BUILD/tests/refclock/devns" /bin/sh "$0" "$@"
fi
. "$(dirname "$0")/lib/quord_e2e.sh"
ptyplay="$QUOR_BUILD/tests/refclock/ptyplay"
log="$work/quord.log"
logs="quord.log quord.out play.out stats/clockstats stats/protostats"
player=
cleanup() { [ -z "$player" ] || kill "$player" 2>/dev/null || true; }
mkdir "$work/stats" /dev/edges
export QUOR_TEST_PPS_DIR=/dev/edges
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0"

last_pulse=80
{
    echo "start 2027-01-15T08:00:00Z"
    i=1
    while [ "$i" -le "$last_pulse" ]; do
        echo "pps $i"
        i=$((i + 1))
    done
} >"$work/fixture"
cat >"$work/quord.conf" <<CONF
tos orphanwait 20
server 127.127.1.0 minpoll 4
fudge 127.127.1.0 stratum 10
server 127.127.22.0 minpoll 4
fudge 127.127.22.0 flag4 1
statsdir $work/stats/
statistics clockstats protostats
filegen clockstats file clockstats type none enable
filegen protostats file protostats type none enable
rlimit memlock 0
CONF

SIMCLOCK_OFFSET=$("$ptyplay" --offset "$work/fixture")
export SIMCLOCK_OFFSET SIMCLOCK_STATE="$work/clock"
export LD_PRELOAD="$QUOR_BUILD/tests/simclock/libsimclock.so"
"$ptyplay" "$work/fixture" /dev/pps0 >"$work/play.out" 2>&1 &
player=$!
wait_until 10 test -L /dev/pps0 || fail "ptyplay made no /dev/pps0"
start_daemon "$log" "$work/quord.out" -c "$work/quord.conf" || fail "daemon did not start"

# Seconds of the day of the first protostats line with this text, and of
# the clockstats lines of the PPS clock.
first_event() { awk -v t="$1" '$NF == t { print $2; exit }' "$work/stats/protostats" 2>/dev/null; }
pps_lines() { awk '$3 == "127.127.22.0" { print $2 }' "$work/stats/clockstats" 2>/dev/null; }
synced() { [ -n "$(first_event sys_peer)" ]; }
wait_until 90 synced || fail "never synchronized to the local clock"
sync_at=$(first_event sys_peer)

twenty_samples() { [ "$(pps_lines | wc -l)" -ge 20 ]; }
wait_until 60 twenty_samples || fail "fewer than 20 PPS samples after synchronization"
early=$(pps_lines | awk -v s="$sync_at" '$1 < s' | wc -l)
[ "$early" -eq 0 ] || fail "$early PPS samples before synchronization at $sync_at"
# A sample a second: no gap of more than two seconds between lines.
pps_lines | awk 'NR > 1 && $1 - prev > 2.5 { bad = 1 } { prev = $1 } END { exit bad }' ||
    fail "PPS samples not a second apart"
awk '$3 == "127.127.22.0" { n = split($4, part, ".")
                             if (n != 2 || length(part[2]) != 9 || $4 !~ /^-?[0-9]+\.[0-9]+$/) bad = 1 }
     END { exit bad }' \
    "$work/stats/clockstats" || fail "a PPS clockstats line is not a sample with nine decimals"

# The pulses end; the poll that then finds nothing says so.
last_sample() { awk '$3 == "127.127.22.0" { t = $2 } END { print t }' "$work/stats/clockstats"; }
no_reply_after() {
    awk -v after="$1" '$3 == "PPS(0)" && $NF == "clk_no_reply" && $2 > after { ok = 1 }
                       END { exit !ok }' "$work/stats/protostats"
}
wait_until 120 not kill -0 "$player" 2>/dev/null || fail "the player did not finish its pulses"
played=0
wait "$player" || played=$?
player=
[ "$played" -eq 0 ] || fail "ptyplay ended with status $played"
stop_at=$(last_sample)
wait_until 120 no_reply_after "$stop_at" || fail "no clk_no_reply after the last pulse at $stop_at"

stop_daemon
echo "refclock_pps: all checks passed"
