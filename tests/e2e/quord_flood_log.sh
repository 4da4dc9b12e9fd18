#!/bin/sh
# A flood of a million requests with MACs of the wrong length, each from a
# spoofed source address somewhere in 127.0.0.0/8: every one of them would
# have logged a line. The log gains fewer than 100 lines (the MAC line
# once, then the count of those held back), and the daemon still answers
# an ordinary request afterwards.
set -eu
. "$(dirname "$0")/lib/quord_e2e.sh"
logs="quord.log quord.out"

printf '1 MD5 secret\n' >"$work/keys"
printf 'keys "%s"\ntrustedkey 1\nrlimit memlock 0\n' "$work/keys" >"$work/quord.conf"
start_daemon "$work/quord.log" "$work/quord.out" -c "$work/quord.conf" || fail "daemon did not start"
wait_for "$work/quord.log" "127.0.0.1:123" || fail "not listening on 127.0.0.1"
before=$(wc -l <"$work/quord.log")

# Raw IPv4 datagrams: version 4 client requests with a 24-octet trailer for
# key 1, whose MD5 digest takes 20; at most a million, for at most 120 s.
sent=$(/usr/bin/python3 - <<'PY'
import os, socket, struct, time
s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
s.setsockopt(socket.IPPROTO_IP, socket.IP_HDRINCL, 1)
payload = bytes([0x23]) + bytes(47) + struct.pack("!I", 1) + os.urandom(20)
udp_len = 8 + len(payload)
dst = socket.inet_aton("127.0.0.1")
end = time.time() + 120
sent = 0
while sent < 1000000 and time.time() < end:
    for _ in range(1000):
        n = sent + 1
        src = bytes([127, (n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff or 1])
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + udp_len, 0, 0, 64, 17, 0, src, dst)
        udp = struct.pack("!HHHH", 1024 + n % 60000, 123, udp_len, 0)
        try:
            s.sendto(ip + udp + payload, ("127.0.0.1", 0))
        except OSError:
            pass  # a full queue: the kernel drops it, as it would on a wire
        sent += 1
print(sent)
PY
)
[ "$sent" -gt 0 ] || fail "nothing sent"
kill -0 "$pid" 2>/dev/null || fail "daemon ended under the flood"

# An ordinary request is still answered.
/usr/bin/python3 - <<'PY' || fail "no answer after the flood"
import socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(1.0)
for _ in range(10):
    s.sendto(bytes([0x23]) + bytes(47), ("127.0.0.1", 123))
    try:
        if len(s.recv(2048)) >= 48:
            sys.exit(0)
    except socket.timeout:
        pass
sys.exit(1)
PY

after=$(wc -l <"$work/quord.log")
grew=$((after - before))
[ "$grew" -lt 100 ] || fail "the log grew by $grew lines under a flood of $sent datagrams"
macs=$(grep -c "MAC decrypt: MAC length error" "$work/quord.log" || true)
[ "$macs" -ge 1 ] || fail "the MAC line was never logged"
[ "$macs" -le 6 ] || fail "the MAC line was logged $macs times"
end_daemon TERM
[ "$status" -eq 0 ] || fail "exit status $status after SIGTERM"
echo "quord_flood_log: $sent datagrams, the log grew by $grew lines"
