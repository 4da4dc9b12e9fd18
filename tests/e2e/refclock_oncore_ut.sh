#!/bin/sh
# An Oncore UT (model text R5122U) simulated on a private /dev, without a
# configuration file (mode 4: reset, the receiver's own survey): its PPS
# device a link to the same pty, the edges through the PPS fake. The
# driver walks from CHECK_ID to RUN in order, identifies the model, sends
# each state's commands in order, takes a time stamp a second from the
# TRAIM messages, and the daemon synchronizes to it: stratum 1, refid GPS.
# The receiver's leap-second message announces an insertion this month:
# the clock's leap indicator is 01.
set -eu
if [ -z "${QUOR_DEVNS:-}" ]; then
    QUOR_DEVNS=1 exec "$QUOR_BUILD/tests/refclock/devns" --etc-ntp /bin/sh "$0" "$@"
fi
. "$(dirname "$0")/lib/quord_e2e.sh"
. "$(dirname "$0")/lib/refclock_e2e.sh"
. "$(dirname "$0")/lib/oncore_e2e.sh"
log="$work/quord.log"
logs="quord.log quord.out sim0.log sim0.out stats/clockstats"

clock_conf "server 127.127.30.0"
simulate 0 -m R5122U -S -7 -g -p /dev/oncore.pps.0 -d 200
start_daemon "$log" "$work/quord.out" -c "$work/quord.conf" || fail "daemon did not start"

wait_until 60 driver_says 0 "state = ONCORE_RUN" || fail "the driver never ran"
at=0
for s in NO_IDEA CHECK_ID CHECK_CHAN HAVE_CHAN RESET_SENT TEST_SENT INIT ALMANAC RUN; do
    n=$(grep -n -F "ONCORE[0]: state = ONCORE_$s" "$work/stats/clockstats" | head -n 1 | cut -d: -f1)
    [ -n "$n" ] && [ "$n" -gt "$at" ] || fail "state ONCORE_$s not logged in its place"
    at=$n
done
driver_says 0 "This looks like an Oncore UT with version 1.3 firmware." || fail "no model line"
driver_says 0 "Channels = 8, TRAIM = ON" || fail "no channel line"
driver_says 0 "Initiating hardware 3D site survey" || fail "the receiver's survey was not taken"

# The commands, as the receiver read them, up to the read-backs of the
# first pass.
want="Cg Cj Ba Ea Ha Cj Cf Cg Cj Fa Cj Cg Bb Ek Aw AB Be Bd At Az Ay Ba Bn Ha Hn Ea En At Ay Az Ag "
wait_until 20 eval 'case "$(commands 0)" in "$want"*) true ;; *) false ;; esac' ||
    fail "commands out of order: $(commands 0)"

wait_until 30 eval '[ "$(stamps 0 | wc -l)" -ge 5 ]' || fail "no time-stamp lines"
stamps 0 | tail -n 1 | grep -qE ' rstat   20 dop  1\.2 nsat  9,8 traim 1,0,0 sigma 20 neg-sawtooth  -7 sat 0{8}$' ||
    fail "time-stamp line not as the receiver said: $(stamps 0 | tail -n 1)"

wait_until 150 system_is stratum 1 || fail "not synchronized to the receiver: $_si"
system_is refid GPS || fail "reference not GPS: $_si"
driver_says 0 "Set pp.leap to LEAP_ADDSECOND" || fail "the leap-second message was not read"
wait_until 40 eval '"$qq" -n -c "rv &1 leap" 127.0.0.1 | grep -q "leap=01"' ||
    fail "the clock's leap indicator is not 01: $("$qq" -n -c "rv &1 leap" 127.0.0.1 2>&1)"

stop_daemon
echo "refclock_oncore_ut: all checks passed"
