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
. "$(dirname "$0")/lib/nmea_e2e.sh"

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
nmea_config "server 127.127.20.0 mode 65553 minpoll 4" "fudge 127.127.20.0 flag4 1"
on_fixture_clock "$work/fixture"
play play "$work/fixture" /dev/gps0
start_daemon "$log" "$work/quord.out" -c "$work/quord.conf" || fail "daemon did not start"
wait_until 120 gps_synced || fail "not synchronized to the GPS; last reply: ${reply:-none}"

every_gga_skipped() { counters 0 | awk '$3 >= 10 && $6 == $3 && $5 == 0 { ok = 1 } END { exit !ok }'; }
wait_until 30 every_gga_skipped || fail "no poll with every GGA skipped and none broken"
bad_format() { awk '$3 == "GPS_NMEA(0)" && $NF == "clk_bad_format" { ok = 1 } END { exit !ok }' \
    "$work/stats/protostats" 2>/dev/null; }
wait_until 60 bad_format || fail "no clk_bad_format"
# The line without checksum was broken, the one with status V unsynced.
refused() { counters 0 | awk '$5 == 1 { b = 1 } $4 == 1 { u = 1 } END { exit !(b && u) }'; }
wait_until 60 refused || fail "the refused lines were not counted as broken and unsynced"
# Positions blanked, decimal points kept, the checksum gone.
codes=$(awk '$3 == "127.127.20.0" && $4 ~ /^\$GPRMC,/ { print $4 }' "$work/stats/clockstats")
[ -n "$codes" ] && ! echo "$codes" |
    grep -Evx '\$GPRMC,[0-9]{6}\.[0-9]{2},[AV],____\.___,_,_____\.___,_,0\.0,0\.0,[0-9]{6},,(\*__)?' ||
    fail "a time code in clockstats keeps its position"

wait "$player" || fail "ptyplay ended with status $? (the line not at 9600?)"
players=
stop_daemon
echo "refclock_nmea: all checks passed"
