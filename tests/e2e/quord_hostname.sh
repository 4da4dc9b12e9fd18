#!/bin/sh
# A server named by host name: the client daemon's configuration says
# "server ntp-server.test", a hosts file of the test's own (mounted over
# /etc/hosts inside the sandbox) maps that name to the server's address in
# a second network namespace, and the lookup runs in the daemon's worker
# child. The name must come back as the server's address and make an
# association that polls it (a listener at that address sees the client's
# packets); a pool's name is looked up the same way and its address
# solicited; a name that does not resolve is logged and tried again later,
# also after its worker child was killed while waiting to try again.
set -eu
. "$(dirname "$0")/lib/quord_e2e.sh"
log="$work/client.log"
out="$work/client.out"
logs="client.log client.out"
listener=
cleanup() {
    [ -n "$listener" ] && kill -9 "$listener" 2>/dev/null || true
    umount /etc/hosts 2>/dev/null || true
    umount /etc/resolv.conf 2>/dev/null || true
    ip netns del qhserver 2>/dev/null || true
    ip netns del qhclient 2>/dev/null || true
}

# The resolver set-up: names from the hosts file only; the one name server
# is a loopback address where nothing answers.
printf '127.0.0.1 localhost\n10.123.7.1 ntp-server.test\n10.123.7.3 pool.test\n' >"$work/hosts"
printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' >"$work/resolv.conf"
mount --bind "$work/hosts" /etc/hosts || fail "cannot mount the hosts file"
mount --bind "$work/resolv.conf" /etc/resolv.conf || fail "cannot mount the resolver file"

# Server and client namespaces joined by a veth pair.
ip netns add qhserver
ip netns add qhclient
veth_link qhserver qhs0 10.123.7.1/24 qhclient qhc0 10.123.7.2/24
# pool.test names a second address of the server.
ip -n qhserver addr add 10.123.7.3/24 dev qhs0

# The server's side: a listener that notes the first NTP packet it gets.
cat >"$work/listen.py" <<'PY'
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("10.123.7.1", 123))
s.settimeout(30)
open(sys.argv[1] + ".ready", "w").close()
data, peer = s.recvfrom(2048)
with open(sys.argv[1], "w") as f:
    f.write("from %s length %d version %d mode %d\n"
            % (peer[0], len(data), (data[0] >> 3) & 7, data[0] & 7))
PY
ip netns exec qhserver /usr/bin/python3 "$work/listen.py" "$work/polled" &
listener=$!
i=0
while [ ! -e "$work/polled.ready" ] && [ "$i" -lt 50 ]; do sleep 0.2; i=$((i + 1)); done
[ -e "$work/polled.ready" ] || fail "the listener did not start"

cat >"$work/client.conf" <<CONF
driftfile "$work/client.drift"
logconfig +sysall
server ntp-server.test iburst
server no-such-host.test iburst
pool pool.test iburst
rlimit memlock 0
CONF

ip netns exec qhclient "$quord" -n -D 1 -c "$work/client.conf" -l "$log" >"$out" 2>&1 &
pid=$!

wait_for "$out" "forked worker child (pid" 15 || fail "no worker child was forked"
wait_for "$log" "DNS ntp-server.test -> 10.123.7.1" 15 || fail "the name did not resolve to the server"
kill -0 "$pid" 2>/dev/null || fail "daemon gone"
grep -qF "giving up resolving host ntp-server.test" "$log" && fail "lookup reported as failed"
wait_for "$out" "newpeer: 10.123.7.2->10.123.7.1 mode 3" 15 || fail "no association to the server"
wait_for "$work/polled" "from 10.123.7.2 length 48 version 4 mode 3" 15 || fail "the server was not polled"
wait_for "$out" "pool DNS pool.test completed" 15 || fail "the pool's name was not looked up"
wait_for "$log" "Soliciting pool server 10.123.7.3" 15 || fail "the pool's address was not solicited"
wait_for "$log" "retrying DNS no-such-host.test" 15 || fail "the failed lookup was not logged"
wait_for "$out" "sleep until" 15 || fail "the failed lookup was not scheduled again"
grep -qF "giving up resolving host no-such-host.test" "$log" && fail "the failed lookup was dropped"

# Kill the worker child while the failed lookup waits in it: the daemon
# sees the child gone, forks a new one and sends the lookup again.
child=$(sed -n 's/^forked worker child (pid \([0-9]*\)).*/\1/p' "$out" | tail -1)
[ -n "$child" ] || fail "no worker child pid"
kill -9 "$child"
wait_for "$log" "worker child gone with " 15 || fail "the lost child went unnoticed"
i=0
while [ "$(grep -c "^forked worker child (pid" "$out")" -lt 2 ] && [ "$i" -lt 75 ]; do
    sleep 0.2
    i=$((i + 1))
done
[ "$(grep -c "^forked worker child (pid" "$out")" -ge 2 ] || fail "no new worker child"
kill -0 "$pid" 2>/dev/null || fail "daemon gone after its worker child"

stop_daemon
echo "quord_hostname: all checks passed"
