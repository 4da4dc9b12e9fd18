#!/bin/sh
# A client quord synchronizes to a server quord named by address: the two
# run in network namespaces joined by a veth pair; the client's clock is the
# simulated one, started 0.3 s off. Done when its clock is within 1 ms of
# the server's (the host's) and its statistics show the server as system
# peer. Then the same with an empty configuration file and the server
# named on the command line, and with the server named by a host name that
# the daemon's worker child looks up in a hosts file of the test's own.
set -eu
. "$(dirname "$0")/lib/quord_e2e.sh"
lib="$QUOR_BUILD/tests/simclock/libsimclock.so"
probe="$QUOR_BUILD/tests/simclock/simclock_probe"
logs="*.log stats/*"
server_pid=
client_pid=
stop() {
    for p in "$@"; do kill "$p" 2>/dev/null || true; done
    for p in "$@"; do
        i=0
        while kill -0 "$p" 2>/dev/null && [ "$i" -lt 30 ]; do sleep 0.1; i=$((i + 1)); done
        kill -9 "$p" 2>/dev/null || true
    done
}
cleanup() {
    stop $client_pid $server_pid
    umount /etc/hosts 2>/dev/null || true
    umount /etc/resolv.conf 2>/dev/null || true
    ip netns del qsync_s 2>/dev/null || true
    ip netns del qsync_c 2>/dev/null || true
}
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0"

ip netns add qsync_s
ip netns add qsync_c
veth_link qsync_s qsync0 10.124.0.1/24 qsync_c qsync1 10.124.0.2/24

# The server keeps the host's clock and serves it as an orphan at stratum 5.
upstream_server qsync_s "restrict default nomodify notrap nopeer noquery"

offset_of() {
    [ -f "$1" ] || return 1
    SIMCLOCK_STATE="$1" LD_PRELOAD="$lib" "$probe" offset
}
below_1ms() {
    awk -v v="$1" 'BEGIN { exit !(v < 0.001 && v > -0.001) }'
}
# sys_peer_seen FILE: a peerstats line for the server whose status word
# shows it selected as system peer (select field 6).
sys_peer_seen() {
    awk 'function hex(t,  i, v) {
             v = 0
             for (i = 1; i <= length(t); i++) v = v * 16 + index("0123456789abcdef", tolower(substr(t, i, 1))) - 1
             return v
         }
         $3 == "10.124.0.1" && int(hex($4) / 256) % 8 == 6 { found = 1 }
         END { exit !found }' "$@" 2>/dev/null
}
# until_synced CLOCK ENDED [peer]: up to 150 s for the client's clock state
# CLOCK to come within 1 ms of the host's (with "peer", also for the server
# to show as system peer in the statistics under $stats); fails with ENDED
# should the client end. Leaves the seconds waited in i and the last offset
# in off.
until_synced() {
    i=0
    while [ "$i" -lt 150 ]; do
        sleep 1
        i=$((i + 1))
        kill -0 "$client_pid" 2>/dev/null || fail "$2"
        off=$(offset_of "$1" 2>/dev/null) || continue
        below_1ms "$off" || continue
        [ "${3:-}" != peer ] || sys_peer_seen "$stats"/peerstats* || continue
        return 0
    done
    return 1
}
# sync_client CLOCK ENDED PEER ARG...: a client daemon with ARGs on a
# simulated clock 0.3 s off, kept in CLOCK, as client_pid; then
# until_synced CLOCK ENDED PEER. Leaves synced 1 when it synchronized.
sync_client() {
    _sc_clock=$1
    _sc_ended=$2
    _sc_peer=$3
    shift 3
    SIMCLOCK_OFFSET=0.3 SIMCLOCK_STATE="$_sc_clock" LD_PRELOAD="$lib" \
        ip netns exec qsync_c "$quord" -n "$@" >/dev/null 2>&1 &
    client_pid=$!
    synced=0
    until_synced "$_sc_clock" "$_sc_ended" "$_sc_peer" && synced=1
    return 0
}

# 1. From a configuration file naming the server by address.
stats="$work/stats"
mkdir -p "$stats"
cat >"$work/client.conf" <<CONF
server 10.124.0.1 iburst
statsdir "$stats/"
statistics loopstats peerstats
filegen loopstats file loopstats type none enable
filegen peerstats file peerstats type none enable
restrict default nomodify notrap nopeer noquery
rlimit memlock 0
CONF
sync_client "$work/clock1" "the client ended" peer -c "$work/client.conf" -l "$work/client.log"
[ "$synced" = 1 ] || fail "not synchronized after $i s (offset ${off:-unknown})"
echo "synchronized from the file after $i s, offset $off s"
stop "$client_pid"
client_pid=

# 2. An empty configuration file: the server on the command line counts.
: >"$work/empty.conf"
sync_client "$work/clock2" "the client with an empty file ended" "" \
    -c "$work/empty.conf" -l "$work/empty.log" 10.124.0.1
[ "$synced" = 1 ] || fail "with an empty file: not synchronized after $i s (offset ${off:-unknown})"
echo "synchronized from the command line after $i s, offset $off s"
stop "$client_pid"
client_pid=

# 3. The server named by host name: names come from the hosts file only,
# and the one name server is a loopback address where nothing answers. The
# statistics then show the name's address, 10.124.0.1, as system peer.
printf '127.0.0.1 localhost\n10.124.0.1 time-server.test\n' >"$work/hosts"
printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' >"$work/resolv.conf"
mount --bind "$work/hosts" /etc/hosts || fail "cannot mount the hosts file"
mount --bind "$work/resolv.conf" /etc/resolv.conf || fail "cannot mount the resolver file"
stats="$work/stats3"
mkdir -p "$stats"
sed -e 's/^server 10.124.0.1 /server time-server.test /' -e "s|$work/stats/|$stats/|" \
    "$work/client.conf" >"$work/named.conf"
sync_client "$work/clock3" "the client naming its server ended" peer \
    -c "$work/named.conf" -l "$work/named.log"
[ "$synced" = 1 ] || fail "by host name: not synchronized after $i s (offset ${off:-unknown})"
echo "synchronized to a server named by host name after $i s, offset $off s"
echo "PASS"
