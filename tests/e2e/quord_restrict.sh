#!/bin/sh
# Restrictions read from the configuration file are in force: a client
# request from an address given "noserve" gets no answer, the same request
# from another address does.
set -eu
. "$(dirname "$0")/lib/quord_e2e.sh"
logs="log"
# ask SOURCE: one client request (version 4, mode 3) from SOURCE to the
# daemon on 127.0.0.1; prints "mode 4 stratum N" for an answer, "none"
# after two seconds without one.
ask() {
    /usr/bin/python3 - "$1" <<'PY'
import socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 0))
s.settimeout(2.0)
s.sendto(bytes([0x23]) + bytes(39) + struct.pack("!II", 0x12345678, 0x9abcdef0),
         ("127.0.0.1", 123))
try:
    data, _ = s.recvfrom(1024)
except socket.timeout:
    print("none")
    sys.exit(0)
print("mode %d stratum %d" % (data[0] & 7, data[1]) if len(data) >= 48 else "short")
PY
}

cat >"$work/quord.conf" <<'CONF'
restrict default nomodify notrap nopeer noquery
restrict 127.0.0.2 noserve
rlimit memlock 0
CONF
"$quord" -n -c "$work/quord.conf" -l "$work/log" >"$work/out" 2>&1 &
pid=$!

# The daemon answers an unrestricted address (asked a few times while it
# opens its sockets).
answer=none
i=0
while [ "$i" -lt 10 ] && [ "$answer" = none ]; do
    kill -0 "$pid" 2>/dev/null || fail "the daemon ended"
    answer=$(ask 127.0.0.1)
    i=$((i + 1))
done
case "$answer" in "mode 4 "*) ;; *) fail "no answer to 127.0.0.1: $answer" ;; esac

# The "noserve" address gets nothing, asked three times.
for n in 1 2 3; do
    answer=$(ask 127.0.0.2)
    [ "$answer" = none ] || fail "noserve address answered ($n): $answer"
done

# And the unrestricted one is still served.
answer=$(ask 127.0.0.3)
case "$answer" in "mode 4 "*) ;; *) fail "no answer to 127.0.0.3: $answer" ;; esac
stop_daemon
echo "PASS"
