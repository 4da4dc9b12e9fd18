#!/bin/sh
# An Oncore UT's own site survey finishing, on a private /dev: mode 4 (no
# configuration file), the receiver answers the position-hold query with 2
# (its survey) and clears its survey bit 30 s later. The driver says it is
# in 0D mode, asks for the surveyed position (Asx), logs the answer in
# three notations and ends the survey; time stamps go on in position hold.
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
simulate 0 -m R5122U -e 30 -p /dev/oncore.pps.0 -d 200
start_daemon "$log" "$work/quord.out" -c "$work/quord.conf" || fail "daemon did not start"

wait_until 60 driver_says 0 "Initiating hardware 3D site survey" || fail "the receiver's survey was not taken"
driver_says 0 "SSstate = ONCORE_SS_DONE" && fail "the survey ended at once"
wait_until 90 driver_says 0 "SSstate = ONCORE_SS_DONE" || fail "the survey did not end"
driver_says 0 "Now in 0D mode" || fail "no 0D line"
grep -q ' As 7f ff ff ff 7f ff ff ff 7f ff ff ff ff$' "$work/sim0.log" ||
    fail "the surveyed position was not asked for: $(commands 0)"
wait_until 10 driver_says 0 "Lat = S  38.5043056deg,    Long = W 122.0917361deg,    Alt = 12.34m (40.49ft) GPS" ||
    fail "no position line in degrees"
driver_says 0 "Lat = S  38deg 30.2583m,   Long = W 122deg  5.50417m,  Alt =   12.34m (  40.49ft) GPS" ||
    fail "no position line in minutes"
driver_says 0 "Lat = S  38deg 30m 15.50s, Long = W 122deg  5m 30.25s, Alt =   12.34m (  40.49ft) GPS" ||
    fail "no position line in seconds"
n=$(stamps 0 | wc -l)
wait_until 20 eval "[ \"\$(stamps 0 | wc -l)\" -gt $n ]" || fail "no time stamps in position hold"

stop_daemon
echo "refclock_oncore_survey: all checks passed"
