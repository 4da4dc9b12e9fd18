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
ptyplay="$QUOR_BUILD/tests/refclock/ptyplay"
probe="$QUOR_BUILD/tests/ntpprobe/ntpprobe"
log="$work/quord.log"
logs="quord.log quord.out play*.out transcript* stats/clockstats stats/protostats"
players=
cleanup() { for p in $players; do kill "$p" 2>/dev/null || true; done; }
mkdir "$work/stats"
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0"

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
cat >"$work/quord.conf" <<CONF
server 127.127.20.0 mode 65537 minpoll 4
server 127.127.20.1 mode 65537 minpoll 4
statsdir $work/stats/
statistics clockstats protostats
filegen clockstats file clockstats type none enable
filegen protostats file protostats type none enable
rlimit memlock 0
CONF

SIMCLOCK_OFFSET=$("$ptyplay" --offset "$work/fixture")
export SIMCLOCK_OFFSET SIMCLOCK_STATE="$work/clock"
export LD_PRELOAD="$QUOR_BUILD/tests/simclock/libsimclock.so"
"$ptyplay" --listen 127.0.0.1:0 -t "$work/transcript" "$work/fixture" /dev/gps0 >"$work/play.out" 2>&1 &
players=$!
"$ptyplay" --listen 127.0.0.1:0 -t "$work/transcript1" "$work/fixture1" /dev/relay1 \
    >"$work/play1.out" 2>&1 &
players="$players $!"
wait_until 10 test -L /dev/gps0 || fail "ptyplay made no /dev/gps0"
wait_until 10 test -L /dev/relay1 || fail "ptyplay made no /dev/relay1"
target=$(readlink /dev/relay1)
ln -s "localhost:${target##*:}" /dev/gps1
start_daemon "$log" "$work/quord.out" -c "$work/quord.conf" || fail "daemon did not start"

synced() {
    reply=$("$probe" 127.0.0.1 123 4) || return 1
    case "$reply" in *" stratum=1 refid=47505300 "*) return 0 ;; esac
    return 1
}
wait_until 60 synced || fail "not synchronized to the GPS; last reply: ${reply:-none}"

# Samples (the counter lines' "used") of a unit after a second of the day.
used_after() {
    awk -v a="127.127.20.$1" -v t="$2" '$3 == a && NF == 10 && $2 > t && $6 > 0 { ok = 1 }
                                        END { exit !ok }' "$work/stats/clockstats" 2>/dev/null
}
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
