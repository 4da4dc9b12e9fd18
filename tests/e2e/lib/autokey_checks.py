"""Autokey's session keys on the wire, as another Autokey host sees them:
the packets of a client association of the daemon carry MACs keyed with
MD5(source, destination, key ID, cookie 0), and each packet's key ID,
passed through that digest once, gives the key ID of the packet before
it; and a request with an extension field and such a MAC gets a server
reply whose MAC is keyed the same way in the other direction.

    autokey_checks.py DAEMON_ADDRESS LISTEN_ADDRESS"""

import socket
import sys
import time

from autokey_fields import ASSOC, field, header, mac_ok, next_keyid, random_keyid, with_mac


def fail(message):
    print("autokey_checks: " + message, file=sys.stderr)
    sys.exit(1)


def watch_client(daemon, listen):
    """The daemon's polls of LISTEN: every MAC right, and key IDs chaining
    back from one packet to the one before it."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((listen, 123))
    s.settimeout(1.0)
    keyids = []
    links = 0
    deadline = time.monotonic() + 60
    while links < 2 and time.monotonic() < deadline:
        try:
            packet, (src, _) = s.recvfrom(2048)
        except socket.timeout:
            continue
        if src != daemon:
            continue
        keyid = mac_ok(packet, src, listen)
        if keyid is None:
            fail("a poll whose MAC is not keyed by its session key: %s" % packet.hex())
        if keyids and next_keyid(src, listen, keyid) == keyids[-1]:
            links += 1
        keyids.append(keyid)
    s.close()
    if links < 2:
        fail("key IDs %s do not chain back" % ["%08x" % k for k in keyids])
    print("client: %d polls, %d chained" % (len(keyids), links))


def ask_server(daemon, listen):
    """A client request with an association request field."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((listen, 0))
    s.settimeout(2.0)
    keyid = random_keyid()
    request = header(3)
    # An association request with the host value "py".
    packet = with_mac(bytes(request) + field(ASSOC, 0, b"py"), listen, daemon, keyid)
    for _ in range(5):
        s.sendto(packet, (daemon, 123))
        try:
            reply, _ = s.recvfrom(2048)
        except socket.timeout:
            continue
        if reply[0] & 7 != 4 or reply[24:32] != request[40:48]:
            fail("no server reply to the request: %s" % reply.hex())
        if mac_ok(reply, daemon, listen) != keyid:
            fail("the reply's MAC is not keyed by the session key: %s" % reply.hex())
        print("server: reply keyed %08x" % keyid)
        return
    fail("no reply to a request with an extension field")


def main():
    daemon, listen = sys.argv[1], sys.argv[2]
    ask_server(daemon, listen)
    watch_client(daemon, listen)


if __name__ == "__main__":
    main()
