#!/bin/sh
# The Oncore status file across a restart, on a private /dev: mode 0 and a
# STATUS file in the test's directory. The first run makes it (3628
# octets, the slot headers in their places) and stores the almanac pages
# the receiver sends. The second run finds a receiver that lost its
# almanac: the driver sends the stored pages back, position hold off
# (mode 0 sends no position) and the date and time, and the receiver has
# its almanac again. The old messages are still there, their counts from 0.
# A symbolic link and a FIFO at the STATUS name are refused and the driver
# runs on; the link's target is unchanged.
set -eu
if [ -z "${QUOR_DEVNS:-}" ]; then
    QUOR_DEVNS=1 exec "$QUOR_BUILD/tests/refclock/devns" --etc-ntp /bin/sh "$0" "$@"
fi
. "$(dirname "$0")/lib/quord_e2e.sh"
. "$(dirname "$0")/lib/refclock_e2e.sh"
. "$(dirname "$0")/lib/oncore_e2e.sh"
log="$work/quord.log"
logs="quord.log quord.out sim0.log sim0.out stats/clockstats"
status="$work/oncore.status"

# octets FILE AT COUNT: the octets in hex, one string.
octets() { od -An -tx1 -j "$2" -N "$3" "$1" | tr -d ' \n'; }
# restart ARG...: the daemon and the simulator again, the simulator's links new.
end_run() {
    stop_daemon
    kill "${players##* }" 2>/dev/null || true
    wait "${players##* }" 2>/dev/null || true
    players=${players% *}
    rm -f /dev/oncore.serial.0 /dev/oncore.pps.0
}

printf 'MODE 0\nSTATUS %s\n' "$status" >/etc/ntp/ntp.oncore.0
clock_conf "server 127.127.30.0"
simulate 0 -m R5122U -a -p /dev/oncore.pps.0 -d 200
start_daemon "$log" "$work/quord.out" -c "$work/quord.conf" || fail "daemon did not start"
wait_until 30 driver_says 0 "SHMEM (size = 3628) is CONFIGURED and available as $status" ||
    fail "no status file"
[ "$(stat -c %s "$status")" = 3628 ] || fail "status file of $(stat -c %s "$status") octets"
[ "$(stat -c %a "$status")" = 644 ] || fail "status file mode $(stat -c %a "$status")"
# "@@Ba", "@@Cj" and "@@Sz" behind the headers at 317, 3119 and 3615.
# slot_is AT LENGTH FRAME: the slot at AT has that length and frame (hex).
slot_is() { [ "$(octets "$status" "$1" 2)$(octets "$status" $(($1 + 3)) 4)" = "$2$3" ]; }
slot_is 317 0044 40404261 || fail "Ba slot: $(octets "$status" 317 7)"
slot_is 3119 0126 4040436a || fail "Cj slot: $(octets "$status" 3119 7)"
slot_is 3615 0008 4040537a || fail "Sz slot: $(octets "$status" 3615 7)"
# The almanac page of subframe 4, page 25 in slot 34 of the group at 1826.
wait_until 60 eval '[ "$(octets "$status" 3050 9)" = 00210140404362"0419" ]' ||
    fail "page 4/25 not in slot 34: $(octets "$status" 3050 9)"
wait_until 30 driver_says 0 "state = ONCORE_RUN" || fail "the driver never ran"
end_run

# A receiver without almanac: the stored pages go back to it.
simulate 0 -m R5122U -A -p /dev/oncore.pps.0 -d 200
start_daemon "$work/quord2.log" "$work/quord2.out" -c "$work/quord.conf" || fail "daemon did not restart"
logs="$logs quord2.log quord2.out"
wait_until 60 driver_says 0 "Setting Posn and Time after Loading Almanac" || fail "no almanac reload"
driver_says 0 "Loading Posn from SHMEM" || fail "the position was not looked for"
case "$(commands 0)" in
*"Cb Cb Cb At Av Ab Ac Aa "*) ;;
*) fail "reload commands: $(commands 0)" ;;
esac
[ "$(grep -c ' Cb 04 19' "$work/sim0.log")" -ge 1 ] || fail "page 4/25 not sent back"
wait_until 30 driver_says 0 "Have now loaded an ALMANAC" || fail "the almanac did not come back"
# Carried over: the page is there, its count from 0 (nothing sent it since).
[ "$(octets "$status" 3050 9)" = 00210040404362"0419" ] ||
    fail "slot 34 after the restart: $(octets "$status" 3050 9)"
end_run

# A link and a FIFO at the name: refused, the driver runs on.
echo keep >"$work/target"
for kind in link fifo; do
    rm -f "$status"
    if [ $kind = link ]; then ln -s "$work/target" "$status"; else mkfifo "$status"; fi
    : >"$work/stats/clockstats"
    simulate 0 -m R5122U -p /dev/oncore.pps.0 -d 200
    start_daemon "$work/quord-$kind.log" "$work/quord-$kind.out" -c "$work/quord.conf" ||
        fail "daemon did not start with a $kind"
    wait_until 30 driver_says 0 "ONCORE: Can't open shmem" || fail "the $kind was not refused"
    wait_until 60 driver_says 0 "state = ONCORE_ALMANAC" || fail "the driver stopped at the $kind"
    end_run
done
[ "$(cat "$work/target")" = keep ] || fail "the link's target changed"
echo "refclock_oncore_status: all checks passed"
