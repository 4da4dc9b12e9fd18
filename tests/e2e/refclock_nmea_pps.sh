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
ptyplay="$QUOR_BUILD/tests/refclock/ptyplay"
probe="$QUOR_BUILD/tests/ntpprobe/ntpprobe"
qq="$QUOR_BUILD/quorquery/quorquery"
log="$work/quord.log"
logs="quord.log quord.out play.out stats/clockstats stats/protostats"
player=
cleanup() { [ -z "$player" ] || kill "$player" 2>/dev/null || true; }
mkdir "$work/stats"
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0"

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
cat >"$work/quord.conf" <<CONF
server 127.127.20.0 mode 1 minpoll 4
fudge 127.127.20.0 flag1 1
statsdir $work/stats/
statistics clockstats protostats
filegen clockstats file clockstats type none enable
filegen protostats file protostats type none enable
rlimit memlock 0
CONF
# The PPS device is there before the daemon starts, with no edge yet.
echo "0 0 0" >/dev/gpspps0

SIMCLOCK_OFFSET=$("$ptyplay" --offset "$work/fixture")
export SIMCLOCK_OFFSET SIMCLOCK_STATE="$work/clock"
export LD_PRELOAD="$QUOR_BUILD/tests/simclock/libsimclock.so"
"$ptyplay" -P /dev/gpspps0 "$work/fixture" /dev/gps0 >"$work/play.out" 2>&1 &
player=$!
wait_until 10 test -L /dev/gps0 || fail "ptyplay made no /dev/gps0"
start_daemon "$log" "$work/quord.out" -c "$work/quord.conf" || fail "daemon did not start"

synced() {
    reply=$("$probe" 127.0.0.1 123 4) || return 1
    case "$reply" in *" stratum=1 refid=47505300 "*) return 0 ;; esac
    return 1
}
wait_until 60 synced || fail "not synchronized to the GPS; last reply: ${reply:-none}"
precision_is() {
    answer=$("$qq" -c "rv &1 precision" 127.0.0.1 2>&1) || return 1
    case "$answer" in *"precision=$1"*) return 0 ;; esac
    return 1
}
wait_until 30 precision_is -20 || fail "precision not -20 with PPS: ${answer:-none}"
# The edges stop at second $last_pulse (the sentence a second later still
# takes the last one, a second on); the poll after that is at -9.
wait_until 90 precision_is -9 || fail "precision not back at -9 without PPS: ${answer:-none}"
grep -qF "flag1 1 but PPSAPI fails" "$log" && fail "PPS did not start"

stop_daemon
echo "refclock_nmea_pps: all checks passed"
