#!/bin/sh
# The NMEA driver on a private /dev, its device /dev/gps0 a pty that
# ptyplay plays RMC and GGA sentences on each second, the daemon and the
# player on one simulated clock. Mode 65553 (0x10011): RMC only, 9600 bps,
# the counters in clockstats at each poll. The pty shows the speed; every
# GGA counts as skipped; an RMC without checksum and one with status V are
# refused with clk_bad_format (broken, then unsynced); the daemon
# synchronizes (stratum 1 to clients, reference "GPS"); with flag4 the time
# codes in clockstats have their position blanked.
set -eu
if [ -z "${QUOR_DEVNS:-}" ]; then
    QUOR_DEVNS=1 exec "$QUOR_BUILD/tests/refclock/devns" /bin/sh "$0" "$@"
fi
. "$(dirname "$0")/lib/quord_e2e.sh"
ptyplay="$QUOR_BUILD/tests/refclock/ptyplay"
probe="$QUOR_BUILD/tests/ntpprobe/ntpprobe"
log="$work/quord.log"
logs="quord.log quord.out play.out stats/clockstats stats/protostats"
player=
cleanup() { [ -z "$player" ] || kill "$player" 2>/dev/null || true; }
mkdir "$work/stats"
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0"

last=110
{
    echo "include nmea.tpl"
    echo "start 2027-01-15T08:00:00Z"
    echo "expect line 9600 8N1 canonical"
    i=1
    while [ "$i" -le "$last" ]; do
        case $i in
        40) echo "at $i.1 send {rmc_bare}" ;;
        80) echo "at $i.1 send {rmc_void}" ;;
        *) echo "at $i.1 send {rmc}" ;;
        esac
        echo "at $i.2 send {gga}"
        i=$((i + 1))
    done
    echo "at $((last + 1)) end"
} >"$work/fixture"
cat >"$work/quord.conf" <<CONF
server 127.127.20.0 mode 65553 minpoll 4
fudge 127.127.20.0 flag4 1
statsdir $work/stats/
statistics clockstats protostats
filegen clockstats file clockstats type none enable
filegen protostats file protostats type none enable
rlimit memlock 0
CONF

SIMCLOCK_OFFSET=$("$ptyplay" --offset "$work/fixture")
export SIMCLOCK_OFFSET SIMCLOCK_STATE="$work/clock"
export LD_PRELOAD="$QUOR_BUILD/tests/simclock/libsimclock.so"
"$ptyplay" "$work/fixture" /dev/gps0 >"$work/play.out" 2>&1 &
player=$!
wait_until 10 test -L /dev/gps0 || fail "ptyplay made no /dev/gps0"
start_daemon "$log" "$work/quord.out" -c "$work/quord.conf" || fail "daemon did not start"

synced() {
    reply=$("$probe" 127.0.0.1 123 4) || return 1
    case "$reply" in *" stratum=1 refid=47505300 "*) return 0 ;; esac
    return 1
}
wait_until 120 synced || fail "not synchronized to the GPS; last reply: ${reply:-none}"

# The counter lines: time code, lines, used, unsynced, broken, skipped, PPS.
counters() {
    awk '$3 == "127.127.20.0" && NF == 10 { print $5, $6, $7, $8, $9, $10 }' \
        "$work/stats/clockstats" 2>/dev/null
}
every_gga_skipped() { counters | awk '$2 >= 10 && $5 == $2 && $4 == 0 { ok = 1 } END { exit !ok }'; }
wait_until 30 every_gga_skipped || fail "no poll with every GGA skipped and none broken"
event_seen() { awk -v t="$1" '$3 == "GPS_NMEA(0)" && $NF == t { ok = 1 } END { exit !ok }' \
    "$work/stats/protostats" 2>/dev/null; }
wait_until 60 event_seen clk_bad_format || fail "no clk_bad_format"
# The line without checksum was broken, the one with status V unsynced.
refused() { counters | awk '$4 == 1 { b = 1 } $3 == 1 { u = 1 } END { exit !(b && u) }'; }
wait_until 60 refused || fail "the refused lines were not counted as broken and unsynced"
# Positions blanked, decimal points kept, the checksum gone.
codes=$(awk '$3 == "127.127.20.0" && $4 ~ /^\$GPRMC,/ { print $4 }' "$work/stats/clockstats")
[ -n "$codes" ] && ! echo "$codes" |
    grep -Evx '\$GPRMC,[0-9]{6}\.[0-9]{2},[AV],____\.___,_,_____\.___,_,0\.0,0\.0,[0-9]{6},,(\*__)?' ||
    fail "a time code in clockstats keeps its position"

wait "$player" || fail "ptyplay ended with status $? (the line not at 9600?)"
player=
stop_daemon
echo "refclock_nmea: all checks passed"
