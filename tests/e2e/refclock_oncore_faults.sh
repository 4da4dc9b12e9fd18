#!/bin/sh
# Three Oncore clocks that do not come up, on one daemon and a private
# /dev: unit 1 fails its self test (clk_fault, the driver shuts down, the
# association stays), unit 0 never answers (three resends of the
# identification request, one a poll, and shutdown at the fourth poll),
# and unit 2 is configured for the clear edge, which the PPS device
# cannot capture (start fails).
set -eu
if [ -z "${QUOR_DEVNS:-}" ]; then
    QUOR_DEVNS=1 exec "$QUOR_BUILD/tests/refclock/devns" --etc-ntp /bin/sh "$0" "$@"
fi
. "$(dirname "$0")/lib/quord_e2e.sh"
. "$(dirname "$0")/lib/refclock_e2e.sh"
. "$(dirname "$0")/lib/oncore_e2e.sh"
log="$work/quord.log"
logs="quord.log quord.out sim0.log sim1.log sim2.out stats/clockstats"

echo CLEAR >/etc/ntp/ntp.oncore.2
clock_conf "server 127.127.30.1" "server 127.127.30.0" "server 127.127.30.2"
simulate 1 -f -p /dev/oncore.pps.1 -d 200
simulate 0 -s -p /dev/oncore.pps.0 -d 200
simulate 2 -p /dev/oncore.pps.2 -d 200
start_daemon "$log" "$work/quord.out" -c "$work/quord.conf" || fail "daemon did not start"

wait_for "$log" "ONCORE[2]: Can't set timing to Clear, exiting..." 20 || fail "the clear edge was not refused"
# (The daemon drops an association whose clock did not start.)

wait_until 30 driver_says 1 "ONCORE: self test failed, shutting down driver" || fail "unit 1 did not fail"
driver_says 1 "self test failed: result 05 00" || fail "no self-test result line"
cv=$("$qq" -n -c "cv &1" 127.0.0.1 2>&1) || fail "no clock variables: $cv"
case "$cv" in *clk_fault*) ;; *) fail "no clk_fault: $cv" ;; esac
"$qq" -n -p 127.0.0.1 | grep -q '127\.127\.30\.1' || fail "the association of unit 1 is gone"

wait_until 120 driver_says 0 "Oncore: No response from @@Cj, shutting down driver" ||
    fail "unit 0 did not give up"
[ "$(grep -c -F 'ONCORE[0]: Oncore: Resend @@Cj' "$work/stats/clockstats")" = 3 ] ||
    fail "not three resends: $(grep -F 'ONCORE[0]' "$work/stats/clockstats")"
# The first two at start, one for each resend.
[ "$(commands 0)" = "Cg Cj Cj Cj Cj " ] || fail "unit 0 was sent: $(commands 0)"
"$qq" -n -p 127.0.0.1 | grep -q '127\.127\.30\.0' || fail "the association of unit 0 is gone"
sleep 20 # another poll finds no driver
kill -0 "$pid" || fail "the daemon ended"

stop_daemon
echo "refclock_oncore_faults: all checks passed"
