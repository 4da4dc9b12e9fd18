#!/bin/sh
# A configuration file that cannot be opened applies nothing: the daemon
# logs the file it could not open and runs, but the server named on its
# command line gets no association, so a listener at that server's address
# (in a second network namespace) sees no request for 10 s. The same
# command line with an empty configuration file does poll the server, which
# shows that the listener would have seen a request.
set -eu
. "$(dirname "$0")/lib/quord_e2e.sh"
logs="*.log *.out heard"
listener=
cleanup() {
    [ -n "$listener" ] && kill -9 "$listener" 2>/dev/null || true
    ip netns del qnocfg_l 2>/dev/null || true
    ip netns del qnocfg_d 2>/dev/null || true
}

ip netns add qnocfg_l
ip netns add qnocfg_d
veth_link qnocfg_l qnocfg0 10.126.0.1/24 qnocfg_d qnocfg1 10.126.0.2/24

# The listener notes every datagram that reaches the server's address and
# ends by itself after 150 s at most.
cat >"$work/listen.py" <<'PY'
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("10.126.0.1", 123))
end = time.monotonic() + 150
open(sys.argv[1] + ".ready", "w").close()
with open(sys.argv[1], "a") as f:
    while time.monotonic() < end:
        s.settimeout(max(end - time.monotonic(), 0.1))
        try:
            data, peer = s.recvfrom(2048)
        except socket.timeout:
            break
        mode = data[0] & 7 if data else -1
        f.write("from %s length %d mode %d\n" % (peer[0], len(data), mode))
        f.flush()
PY
: >"$work/heard"
ip netns exec qnocfg_l /usr/bin/python3 "$work/listen.py" "$work/heard" &
listener=$!
wait_until 10 test -e "$work/heard.ready" || fail "the listener did not start"

# daemon NAME CONFIG: the daemon in the second namespace with CONFIG and the
# listener's address as a command-line server, as $pid, up when it listens
# on its routing socket.
daemon() {
    ip netns exec qnocfg_d "$quord" -n -D 1 -c "$2" -l "$work/$1.log" 10.126.0.1 \
        >"$work/$1.out" 2>&1 &
    pid=$!
    wait_for "$work/$1.log" "Listening on routing socket" 15 || fail "$1: the daemon did not start"
}

# No configuration file: nothing is configured, nothing is sent.
daemon missing "$work/none.conf"
grep -qF "getconfig: Couldn't open <$work/none.conf>" "$work/missing.log" ||
    fail "no message for the missing file"
i=0
while [ "$i" -lt 10 ]; do
    sleep 1
    i=$((i + 1))
    [ ! -s "$work/heard" ] || fail "a request reached the server after $i s: $(head -1 "$work/heard")"
done
kill -0 "$pid" 2>/dev/null || fail "the daemon without a file ended"
grep -qF "newpeer:" "$work/missing.out" && fail "an association was made without a file"
kill -0 "$listener" 2>/dev/null || fail "the listener ended early"
stop_daemon

# An empty file: the command-line server is polled.
: >"$work/empty.conf"
daemon empty "$work/empty.conf"
wait_for "$work/heard" "from 10.126.0.2 length 48 mode 3" 30 ||
    fail "the command-line server was not polled with an empty file"
stop_daemon
echo "quord_noconfig: all checks passed"
