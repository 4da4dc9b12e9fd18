"""Reflection through a `limited` restriction, run by quord_query_rate.sh.

usage: query_rate.py 6|7 QUORQUERY PRIVREQ KEYFILE

The daemon listens on 127.0.0.1:123 under "restrict default limited ...",
with the control and request key 1 ("secret") and one association. From
127.0.0.1 the script sends 100 unsigned requests in one second (mode 6:
reads of the association's variables; mode 7: list_restrict) and counts
the answered ones: at most the burst of 64. In the same second a request
signed with the key is answered (mode 6 through quorquery -c rv, mode 7
through privreq), and an unsigned one right after it is not, so the
signed one passed as signed and not through a drained bucket. Prints "ok
NAME" per check; the first failure exits 1."""

import os
import socket
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mode6  # noqa: E402

BURST = 64
SERVER = ("127.0.0.1", 123)


def fail(what):
    print("FAIL " + what)
    sys.exit(1)


def ok(name):
    print("ok " + name)


def mode7_request(code=16):
    """An unsigned version-2 request of implementation 3, no items."""
    return struct.pack("!BBBBHH", (2 << 3) | 7, 0, 3, code, 0, 0)


def flood(sock, datagrams, seconds=0.9):
    gap = seconds / len(datagrams)
    for d in datagrams:
        sock.sendto(d, SERVER)
        time.sleep(gap)


def gather(sock, quiet=1.0):
    sock.settimeout(quiet)
    got = []
    while True:
        try:
            got.append(sock.recvfrom(2048)[0])
        except socket.timeout:
            return got


def mode6_checks(quorquery, keyfile):
    c = mode6.Client(source="127.0.0.1")
    _, replies = c.transact(1)  # the association list
    data = mode6.joined(replies)
    if len(data) < 4:
        fail("no association to read")
    associd = struct.unpack("!H", data[:2])[0]
    requests = [mode6.request(2, b"", seq, associd) for seq in range(1000, 1100)]
    flood(c.sock, requests)
    answered = {mode6.Reply(raw).sequence for raw in gather(c.sock)}
    if not 32 <= len(answered) <= BURST - 1:
        fail("mode 6: %d of 100 reads answered, not 32 to %d" % (len(answered), BURST - 1))
    ok("mode 6: %d of 100 reads answered" % len(answered))
    signed = subprocess.run([quorquery, "-n", "-c", "keyid 1", "-c", "passwd secret", "-c",
                             "authenticate yes", "-c", "rv", "127.0.0.1"],
                            capture_output=True, text=True, timeout=30)
    if signed.returncode != 0 or "version=" not in signed.stdout:
        fail("mode 6: the signed rv was not answered: %s %s" % (signed.stdout, signed.stderr))
    ok("mode 6: signed rv answered")
    _, replies = c.transact(2, associd=associd, timeout=0.5, expect=False)
    if replies:
        fail("mode 6: an unsigned read after the signed one was answered")
    ok("mode 6: unsigned read after it refused")


def mode7_checks(privreq, keyfile):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    flood(s, [mode7_request()] * 100)
    # The first packet of each answer has sequence 0.
    answered = sum(1 for raw in gather(s) if len(raw) >= 8 and raw[1] & 0x7F == 0)
    if not 32 <= answered <= BURST:
        fail("mode 7: %d of 100 list_restrict answered, not 32 to %d" % (answered, BURST))
    ok("mode 7: %d of 100 list_restrict answered" % answered)
    signed = subprocess.run([privreq, "-t", "1500", "-k", keyfile, "-K", "1", "127.0.0.1", "16"],
                            capture_output=True, text=True, timeout=30)
    if signed.returncode != 0 or " err=0 " not in signed.stdout:
        fail("mode 7: the signed list_restrict was not answered: %s" % signed.stdout)
    ok("mode 7: signed list_restrict answered")
    s.sendto(mode7_request(), SERVER)
    if gather(s, 0.5):
        fail("mode 7: an unsigned request after the signed one was answered")
    ok("mode 7: unsigned request after it refused")


def main():
    if len(sys.argv) != 5 or sys.argv[1] not in ("6", "7"):
        print(__doc__)
        sys.exit(2)
    if sys.argv[1] == "6":
        mode6_checks(sys.argv[2], sys.argv[4])
    else:
        mode7_checks(sys.argv[3], sys.argv[4])


if __name__ == "__main__":
    main()
