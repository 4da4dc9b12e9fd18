#!/bin/sh
# Hostile datagrams do not stall serving: a client sends two empty
# datagrams, then 2,000 random ones of 0 to 2,100 octets, then ordinary
# requests one at a time, and every ordinary request is answered. The
# daemon's trace of its reads (debug level 3: one line per datagram with
# its length) shows every datagram read, the empty and short ones too,
# except those the kernel itself dropped for a full socket buffer (its
# RcvbufErrors counter, fresh in the sandbox's own network).
set -eu
. "$(dirname "$0")/lib/quord_e2e.sh"
logs="quord.log client.out"

start_daemon "$work/quord.log" "$work/quord.out" -D 3 || fail "daemon did not start"
wait_for "$work/quord.log" "127.0.0.1:123" || fail "not listening on 127.0.0.1"

cat >"$work/client.py" <<'PY'
import random, socket, struct, sys, time

def rcvbuf_errors():
    with open("/proc/net/snmp") as f:
        rows = [line.split() for line in f if line.startswith("Udp:")]
    return int(rows[1][rows[0].index("RcvbufErrors")])

before = rcvbuf_errors()
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
server = ("127.0.0.1", 123)
rng = random.Random(16)
lengths = [0, 0] + [rng.randint(0, 2100) for _ in range(2000)]
for i, n in enumerate(lengths):
    s.sendto(bytes(rng.getrandbits(8) for _ in range(n)), server)
    if i % 20 == 19:
        time.sleep(0.002)  # a pace the daemon keeps up with on a busy machine
time.sleep(1)
# Ordinary requests, one at a time; replies to random datagrams that
# looked like requests are skipped by their origin time stamp.
s.settimeout(5.0)
answered = 0
for k in range(20):
    xmt = 0xE1234567_00000000 + k
    s.sendto(bytes([0x23]) + bytes(39) + struct.pack("!Q", xmt), server)
    deadline = time.time() + 5
    while time.time() < deadline:
        try:
            reply = s.recv(4096)
        except socket.timeout:
            break
        if len(reply) >= 48 and reply[0] & 7 == 4 and reply[24:32] == struct.pack("!Q", xmt):
            answered += 1
            break
short = sum(1 for n in lengths if n < 48)
print("sent=%d short=%d answered=%d kernel_drops=%d"
      % (len(lengths), short, answered, rcvbuf_errors() - before))
PY
/usr/bin/python3 "$work/client.py" >"$work/client.out" 2>&1 || fail "client failed"
line=$(cat "$work/client.out")
field() { printf '%s\n' "$line" | tr ' ' '\n' | sed -n "s/^$1=//p"; }
[ "$(field answered)" -eq 20 ] || fail "ordinary requests answered: $(field answered) of 20"

# The reads of the client's datagrams (the only sender), in order, as the
# daemon traced them.
grep -E "^read_network_packet: fd=[0-9]+ length [0-9]+ from 127[.]0[.]0[.]1\$" \
    "$work/quord.out" | sed 's/.* length \([0-9]*\) from .*/\1/' >"$work/reads"
reads=$(wc -l <"$work/reads")
[ "$(head -2 "$work/reads" | tr '\n' ' ')" = "0 0 " ] || fail "the two empty datagrams were not read first"
drops=$(field kernel_drops)
sent=$(($(field sent) + 20))
[ $((reads + drops)) -eq "$sent" ] ||
    fail "datagrams read $reads, dropped by the kernel $drops, sent $sent"
short_read=$(awk '$1 < 48' "$work/reads" | wc -l)
short=$(field short)
[ "$short_read" -le "$short" ] && [ $((short_read + drops)) -ge "$short" ] ||
    fail "short datagrams read $short_read of $short ($drops dropped by the kernel)"
kill -0 "$pid" || fail "daemon ended"
end_daemon TERM
[ "$status" -eq 0 ] || fail "exit status $status after SIGTERM"
echo "quord_hostile_datagrams: $reads datagrams read ($short_read short), $drops dropped by the kernel; all checks passed"
