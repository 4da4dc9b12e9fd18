#!/bin/sh
# The daemon in the foreground with only loopback: it listens on 127.0.0.1,
# ::1 and the wildcards, follows an address that comes and goes, receives
# a datagram, and ends cleanly on SIGTERM.
set -eu
. "$(dirname "$0")/lib/quord_e2e.sh"
udpsend="$QUOR_BUILD/tests/udpsend/udpsend"
log="$work/quord.log"
out="$work/quord.out"
logs="quord.log quord.out"
bound() { ss -Huln | awk '{print $4}' | grep -qxF -- "$1"; }

"$quord" -n -D 3 -l "$log" >"$out" 2>&1 &
pid=$!

for line in "Listen and drop on 0 v6wildcard [::]:123" \
            "Listen and drop on 1 v4wildcard 0.0.0.0:123" \
            "Listen normally on 2 lo [::1]:123" \
            "Listen normally on 3 lo 127.0.0.1:123" \
            "Listening on routing socket on fd"; do
    wait_for "$log" "$line" || fail "no log line: $line"
done
for a in 0.0.0.0:123 '[::]:123' 127.0.0.1:123 '[::1]:123'; do
    bound "$a" || fail "$a is not bound"
done

# A second daemon finds the port taken and ends at once.
status=0
timeout 10 "$quord" -n -l "$work/second.log" >/dev/null 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "second daemon gave status $status"
grep -qF "unable to bind to wildcard address :: - another process may be running - EXITING" \
    "$work/second.log" || fail "second daemon did not say why"

# An address appears on a new interface: a new endpoint within seconds.
if ip link add q0 type dummy 2>/dev/null; then
    ifname=q0
else
    ip link add q0 type veth peer name q1
    ip link set q1 up
    ifname=q0
fi
ip link set "$ifname" up
ip addr add 10.99.0.7/24 dev "$ifname"
wait_for "$log" "$ifname 10.99.0.7:123" || fail "no endpoint for the new address"
grep -F "Listen normally on" "$log" | grep -qF "$ifname 10.99.0.7:123" || fail "new endpoint not listening"
bound 10.99.0.7:123 || fail "10.99.0.7:123 is not bound"

# A datagram to it is read into a receive buffer and counted on the
# endpoint (received=1 below).
"$udpsend" 10.99.0.7 123 48 || fail "cannot send"
wait_for "$out" "length 48 from 10.99.0.7" || fail "datagram not read"
wait_for "$out" "10.99.0.7<-10.99.0.7 mode 3 len 48" || fail "datagram not received"
wait_for "$out" "10.99.0.7->10.99.0.7 mode 4 len 48" || fail "client request not answered"

# The address goes: its endpoint is closed with its counters.
ip addr del 10.99.0.7/24 dev "$ifname"
wait_for "$log" ", 10.99.0.7#123, interface stats: received=1," || fail "endpoint not deleted"
wait_until 10 not bound 10.99.0.7:123 || fail "10.99.0.7:123 still bound"

# SIGTERM ends it with its exit message and status 0.
end_daemon TERM
[ "$status" -eq 0 ] || fail "exit status $status after SIGTERM"
grep -qF "quord exiting on signal 15 (Terminated)" "$log" || fail "no exit message"
echo "quord_endpoints: all checks passed"
