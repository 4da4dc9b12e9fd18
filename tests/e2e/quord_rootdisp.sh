#!/bin/sh
# A downstream client's view of a daemon that has just synchronized: quord
# on the simulated clock, started 20 ms off, with "server <upstream>
# iburst" (a quord in a second namespace on the host's clock). A plain
# client asks it every 0.2 s; from the first reply whose leap indicator is
# not 3 (unsynchronized) on, every reply carries a root dispersion below
# 1 s, so the client can use it at once.
set -eu
. "$(dirname "$0")/lib/quord_e2e.sh"
lib="$QUOR_BUILD/tests/simclock/libsimclock.so"
logs="*.log replies"
server_pid=
cleanup() {
    [ -z "$server_pid" ] || kill -9 "$server_pid" 2>/dev/null || true
    ip netns del qrd_s 2>/dev/null || true
    ip netns del qrd_c 2>/dev/null || true
}
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0"

ip netns add qrd_s
ip netns add qrd_c
veth_link qrd_s qrd0 10.126.0.1/24 qrd_c qrd1 10.126.0.2/24
upstream_server qrd_s
printf 'server 10.126.0.1 iburst\nrlimit memlock 0\n' >"$work/client.conf"
SIMCLOCK_OFFSET=0.02 LD_PRELOAD="$lib" ip netns exec qrd_c \
    "$quord" -n -c "$work/client.conf" -l "$work/client.log" >/dev/null 2>&1 &
pid=$!
wait_for "$work/client.log" "Listening on routing socket" || fail "daemon did not start"

# Prints one line per reply, "leap rootdisp"; exits 0 once 25 replies
# with a leap indicator other than 3 came, 1 at the first such reply with
# a root dispersion of 1 s or more, 2 when none came within 150 s.
rc=0
ip netns exec qrd_c /usr/bin/python3 - >"$work/replies" <<'PY' || rc=$?
import socket, struct, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(0.5)
synced = 0
end = time.time() + 150
while time.time() < end and synced < 25:
    xmt = int((time.time() + 2208988800) * 2**32)
    s.sendto(bytes([0x23]) + bytes(39) + struct.pack("!Q", xmt), ("127.0.0.1", 123))
    try:
        r = s.recv(2048)
    except socket.timeout:
        continue
    if len(r) < 48:
        continue
    leap = r[0] >> 6
    rootdisp = struct.unpack("!I", r[8:12])[0] / 65536.0
    print(leap, "%.6f" % rootdisp, flush=True)
    if leap != 3:
        synced += 1
        if rootdisp >= 1.0:
            sys.exit(1)
    time.sleep(0.2)
sys.exit(0 if synced >= 25 else 2)
PY
case $rc in
0) ;;
1) fail "a synchronized reply with a root dispersion of 1 s or more: $(tail -n 1 "$work/replies")" ;;
*) fail "no synchronized reply within 150 s" ;;
esac
first=$(awk '$1 != 3 { print $2; exit }' "$work/replies")
echo "quord_rootdisp: root dispersion $first s in the first synchronized reply, all below 1 s"
