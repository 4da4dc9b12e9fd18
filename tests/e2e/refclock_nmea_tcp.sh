#!/bin/sh
# The NMEA driver behind TCP relays: /dev/gps0 is a symbolic link to the
# text "127.0.0.1:PORT" of a ptyplay --listen that plays RMC sentences each
# second, /dev/gps1 one to "localhost:PORT" of a second relay, looked up
# through the name-lookup worker. The daemon synchronizes; the first relay
# closes its connection: the clock reports clk_fault, connects again at a
# later poll and takes samples again.
set -eu
if [ -z "${QUOR_DEVNS:-}" ]; then
    QUOR_DEVNS=1 exec "$QUOR_BUILD/tests/refclock/devns" /bin/sh "$0" "$@"
fi
. "$(dirname "$0")/lib/quord_e2e.sh"
. "$(dirname "$0")/lib/nmea_e2e.sh"

closed_at=40
last=100
fixture() {
    echo "include nmea.tpl"
    echo "start 2027-01-15T08:00:00Z"
    i=1
    while [ "$i" -le "$last" ]; do
        echo "at $i.1 send {rmc}"
        [ "$i" -ne "$1" ] || echo "at $i.5 close"
        i=$((i + 1))
    done
    echo "at $((last + 1)) end"
}
fixture "$closed_at" >"$work/fixture"
fixture 0 >"$work/fixture1"
nmea_config "server 127.127.20.0 mode 65537 minpoll 4" "server 127.127.20.1 mode 65537 minpoll 4"
on_fixture_clock "$work/fixture"
play play --listen 127.0.0.1:0 -t "$work/transcript" "$work/fixture" /dev/gps0
play play1 --listen 127.0.0.1:0 -t "$work/transcript1" "$work/fixture1" /dev/relay1
target=$(readlink /dev/relay1)
ln -s "localhost:${target##*:}" /dev/gps1
start_daemon "$log" "$work/quord.out" -c "$work/quord.conf" || fail "daemon did not start"
wait_until 60 gps_synced || fail "not synchronized to the GPS; last reply: ${reply:-none}"

# A poll of the unit after a second of the day that had samples.
used_after() { counters "$1" | awk -v t="$2" '$1 > t && $3 > 0 { ok = 1 } END { exit !ok }'; }
wait_until 30 used_after 1 28800 || fail "no samples through the relay named by a host name"
grep -q '\[connect 127\.0\.0\.1:[0-9]*\]$' "$work/transcript1" || fail "the host name's relay saw no connection"

fault() { awk '$3 == "GPS_NMEA(0)" && $NF == "clk_fault" { ok = 1 } END { exit !ok }' \
    "$work/stats/protostats" 2>/dev/null; }
wait_until 60 fault || fail "no clk_fault after the relay closed"
reconnected() { [ "$(grep -c '\[connect ' "$work/transcript")" -ge 2 ]; }
wait_until 40 reconnected || fail "no second connection"
again=$(awk '/\[connect / { n++; if (n == 2) print 28800 + $1 }' "$work/transcript")
wait_until 40 used_after 0 "$again" || fail "no samples after the second connection at $again"

stop_daemon
echo "refclock_nmea_tcp: all checks passed"
