#!/bin/sh
# The NMEA driver with flag1: RMC sentences each second on the pty
# /dev/gps0, a tenth of a second after the PPS edges that ptyplay writes
# to the edge file /dev/gpspps0. Once the daemon is synchronized the
# clock's precision is -20 (the sentences take the edges' times); at the
# first poll after the edges stop it is -9 again.
set -eu
if [ -z "${QUOR_DEVNS:-}" ]; then
    QUOR_DEVNS=1 exec "$QUOR_BUILD/tests/refclock/devns" /bin/sh "$0" "$@"
fi
. "$(dirname "$0")/lib/quord_e2e.sh"
. "$(dirname "$0")/lib/nmea_e2e.sh"
qq="$QUOR_BUILD/quorquery/quorquery"

last_pulse=50
last=100
{
    echo "include nmea.tpl"
    echo "start 2027-01-15T08:00:00Z"
    i=1
    while [ "$i" -le "$last" ]; do
        [ "$i" -gt "$last_pulse" ] || echo "pps $i"
        echo "at $i.1 send {rmc}"
        i=$((i + 1))
    done
    echo "at $((last + 1)) end"
} >"$work/fixture"
nmea_config "server 127.127.20.0 mode 1 minpoll 4" "fudge 127.127.20.0 flag1 1"
# The PPS device is there before the daemon starts, with no edge yet.
echo "0 0 0" >/dev/gpspps0
on_fixture_clock "$work/fixture"
play play -P /dev/gpspps0 "$work/fixture" /dev/gps0
start_daemon "$log" "$work/quord.out" -c "$work/quord.conf" || fail "daemon did not start"
wait_until 60 gps_synced || fail "not synchronized to the GPS; last reply: ${reply:-none}"

precision_is() {
    answer=$("$qq" -c "rv &1 precision" 127.0.0.1 2>&1) || return 1
    case "$answer" in *"precision=$1"*) return 0 ;; esac
    return 1
}
wait_until 30 precision_is -20 || fail "precision not -20 with PPS: ${answer:-none}"
# The edges stop at second $last_pulse (the sentence a second later still
# takes the last one, a second on); the poll after that is at -9.
wait_until 90 precision_is -9 || fail "precision not back at -9 without PPS: ${answer:-none}"
! grep -qF "flag1 1 but PPSAPI fails" "$log" || fail "PPS did not start"

stop_daemon
echo "refclock_nmea_pps: all checks passed"
