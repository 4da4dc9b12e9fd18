#!/bin/sh
# An Oncore M12 (model text P273T12) simulated on a private /dev, with a
# configuration file giving the position, mode 1 (position hold, no
# survey) and a cable delay of 0.5 us; its PPS device an edge file. The
# driver sets the position from the file (position hold off, the
# position, position hold on), sends the delay as 500 ns, and takes a
# stamp from each TRAIM message: the receiver's sawtooth of -50 ns adds
# 50 ns to the next edge, printed as .000000049 after the two
# truncations; a message whose TRAIM rejects the solution logs "BAD
# TRAIM" and skips its second.
set -eu
if [ -z "${QUOR_DEVNS:-}" ]; then
    QUOR_DEVNS=1 exec "$QUOR_BUILD/tests/refclock/devns" --etc-ntp /bin/sh "$0" "$@"
fi
. "$(dirname "$0")/lib/quord_e2e.sh"
. "$(dirname "$0")/lib/refclock_e2e.sh"
. "$(dirname "$0")/lib/oncore_e2e.sh"
log="$work/quord.log"
logs="quord.log quord.out sim0.log sim0.out stats/clockstats"

cat >/etc/ntp/ntp.oncore.0 <<'CONF'
# the antenna
LAT 38 30 0
LON -77 0 0
HT 100
MODE 1
DELAY 0.5 US
CONF
clock_conf "server 127.127.30.0"
simulate 0 -m P273T12 -S -50 -r 5 -P /dev/oncore.pps.0 -d 200
start_daemon "$log" "$work/quord.out" -c "$work/quord.conf" || fail "daemon did not start"

wait_until 60 driver_says 0 "state = ONCORE_RUN" || fail "the driver never ran"
driver_says 0 "This looks like an Oncore M12 with version 1.3 firmware." || fail "no model line"
driver_says 0 "Input mode = 1" || fail "no input mode line"
driver_says 0 "Setting Posn from input data" || fail "the position was not set"
driver_says 0 "SSstate = ONCORE_SS_DONE" || fail "a survey ran in mode 1"
# Position hold off, the position twice, position hold on; then the delay.
case "$(commands 0)" in
*"Bd Gd As Au Ga Gd Az Ay Ba Bn Ea En Ha Gc "*) ;;
*) fail "position commands out of order: $(commands 0)" ;;
esac
grep -q ' As 08 42 de 40 ef 7a 43 80 00 00 27 10 00$' "$work/sim0.log" || fail "As not the position given"
grep -q ' Gd 01$' "$work/sim0.log" || fail "no position hold"
grep -q ' Az 00 00 01 f4$' "$work/sim0.log" || fail "the cable delay was not sent as 500 ns"
wait_until 10 driver_says 0 "Cable delay is set to 500 ns" || fail "the delay was not read back"

wait_until 40 eval '[ "$(stamps 0 | wc -l)" -ge 8 ]' || fail "no time-stamp lines"
stamps 0 | tail -n 3 | grep -q '\.000000049 ' || fail "the sawtooth did not reach the edge: $(stamps 0 | tail -n 3)"
stamps 0 | tail -n 1 | grep -qE ' rstat 8000 dop  1\.2 nsat  9,8 traim 1,0,0 sigma 20 neg-sawtooth -50 sat 0{12}$' ||
    fail "time-stamp line not as the receiver said: $(stamps 0 | tail -n 1)"
driver_says 0 "BAD TRAIM" || fail "a rejecting TRAIM message was not named"
# The skipped seconds: one in five has no line.
first=$(stamps 0 | head -n 1 | cut -d' ' -f5 | cut -d. -f1)
last=$(stamps 0 | tail -n 1 | cut -d' ' -f5 | cut -d. -f1)
lines=$(stamps 0 | wc -l)
[ $((last - first + 1)) -gt "$lines" ] || fail "no second was skipped ($first to $last, $lines lines)"
wait_until 150 synced_to 47505300 || fail "not synchronized to the receiver; last reply: ${reply:-none}"

stop_daemon
echo "refclock_oncore_m12: all checks passed"
