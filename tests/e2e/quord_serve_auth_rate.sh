#!/bin/sh
# The running daemon, configured from its file, as clients on loopback see
# it: a request with a valid MAC gets a reply signed with the same key, a
# forged MAC or an unknown key gets a crypto-NAK and never a signed reply;
# with "limited kod" in force a flood from one address gets one answer,
# one rate Kiss-o'-Death and then silence while another address is still
# served; "ignore" gets nothing, "noserve" nothing, "noquery" still time.
set -eu
. "$(dirname "$0")/lib/quord_e2e.sh"
logs="quord.log quord.out"

printf '1 MD5 secret\n3 MD5 other\n' >"$work/keys"
cat >"$work/quord.conf" <<CONF
keys "$work/keys"
trustedkey 1
restrict default limited kod nomodify notrap nopeer
restrict 127.0.0.5 ignore
restrict 127.0.0.6 noserve
restrict 127.0.0.7 noquery
CONF
start_daemon "$work/quord.log" "$work/quord.out" -c "$work/quord.conf" || fail "daemon did not start"
wait_for "$work/quord.log" "127.0.0.1:123" || fail "not listening on 127.0.0.1"

# client.py CHECK: one check against the daemon on 127.0.0.1:123; prints
# one word per reply (or "none" after a second of silence).
cat >"$work/client.py" <<'PY'
import hashlib, socket, struct, sys

def request(xmt):
    # version 4, mode 3, the rest zero but the transmit time stamp
    return bytes([0x23]) + bytes(39) + struct.pack("!Q", xmt)

def mac(keyid, secret, data):
    return struct.pack("!I", keyid) + hashlib.md5(secret + data).digest()

def ask(source, data, count=1):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((source, 0))
    s.settimeout(1.0)
    for _ in range(count):
        s.sendto(data, ("127.0.0.1", 123))
    replies = []
    while True:
        try:
            replies.append(s.recvfrom(2048)[0])
        except socket.timeout:
            return replies

def word(reply, xmt):
    if len(reply) < 48:
        return "short"
    if reply[0] & 7 != 4 or reply[24:32] != struct.pack("!Q", xmt):
        return "wrong"
    if reply[12:16] == b"RATE" and reply[1] == 0 and reply[0] >> 6 == 3:
        return "kod"
    if len(reply) == 48:
        return "plain"
    keyid = struct.unpack("!I", reply[48:52])[0]
    if len(reply) == 52 and keyid == 0:
        return "nak"
    if len(reply) == 68 and reply[48:] == mac(1, b"secret", reply[:48]):
        return "signed"
    return "badmac"

check = sys.argv[1]
xmt = 0xe1234567_89abcdef
req = request(xmt)
if check == "signed":
    replies = ask("127.0.0.1", req + mac(1, b"secret", req))
elif check == "forged":
    bad = bytearray(mac(1, b"secret", req))
    bad[-1] ^= 1
    replies = ask("127.0.0.2", req + bytes(bad))
elif check == "untrusted":  # in the key file but not trusted
    replies = ask("127.0.0.3", req + mac(3, b"other", req))
elif check == "unknown":
    replies = ask("127.0.0.4", req + mac(9, b"secret", req))
elif check == "flood":
    replies = ask("127.0.0.8", req, 20)
else:
    replies = ask(check, req)
print(" ".join(word(r, xmt) for r in replies) or "none")
PY
ask() { /usr/bin/python3 "$work/client.py" "$1"; }
expect() {
    got=$(ask "$1")
    [ "$got" = "$2" ] || fail "$1: got '$got', want '$2'"
}

# The daemon may still be opening its sockets: ask until it answers.
i=0
until [ "$(ask 127.0.0.9)" = plain ]; do
    i=$((i + 1))
    [ "$i" -lt 10 ] || fail "no answer from the daemon"
    kill -0 "$pid" 2>/dev/null || fail "the daemon ended"
done

expect signed "signed"
expect forged "nak"
expect untrusted "nak"
expect unknown "nak"
# The first request is answered, the second (within the same second) gets
# the rate Kiss-o'-Death, the rest nothing.
expect flood "plain kod"
expect 127.0.0.10 "plain"
expect 127.0.0.5 "none"
expect 127.0.0.6 "none"
expect 127.0.0.7 "plain"

end_daemon TERM
[ "$status" -eq 0 ] || fail "exit status $status after SIGTERM"
echo "quord_serve_auth_rate: all checks passed"
