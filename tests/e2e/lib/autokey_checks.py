"""Autokey's session keys on the wire, as another Autokey host sees them:
the packets of a client association of the daemon carry MACs keyed with
MD5(source, destination, key ID, cookie 0), and each packet's key ID,
passed through that digest once, gives the key ID of the packet before
it; and a request with an extension field and such a MAC gets a server
reply whose MAC is keyed the same way in the other direction.

    autokey_checks.py DAEMON_ADDRESS LISTEN_ADDRESS"""

import hashlib
import os
import socket
import struct
import sys
import time

MAC_LEN = 20  # key ID and MD5 digest


def session_key(src, dst, keyid, cookie=0):
    """The secret of a session key: the whole digest."""
    return hashlib.md5(socket.inet_aton(src) + socket.inet_aton(dst) +
                       struct.pack("!II", keyid, cookie)).digest()


def next_keyid(src, dst, keyid):
    return struct.unpack("!I", session_key(src, dst, keyid)[:4])[0]


def mac_ok(packet, src, dst):
    """The key ID of a packet whose MAC checks with its session key."""
    if len(packet) < 48 + MAC_LEN:
        return None
    body, keyid, digest = packet[:-MAC_LEN], *struct.unpack("!I16s", packet[-MAC_LEN:])
    if keyid <= 65535:
        return None
    if hashlib.md5(session_key(src, dst, keyid) + body).digest() != digest:
        return None
    return keyid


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
    keyid = 0x10000 + struct.unpack("!I", os.urandom(4))[0] % 0xfffe0000
    header = bytearray(48)
    header[0] = (4 << 3) | 3
    header[40:48] = os.urandom(8)
    # Association request: first word, association ID, time stamp, file
    # stamp, value length, the value "py" padded to 4, no signature.
    field = struct.pack("!IIIII", 0x02010000 | 28, 0, 0, 0, 2) + b"py\0\0" + struct.pack("!I", 0)
    body = bytes(header) + field
    mac = struct.pack("!I", keyid) + hashlib.md5(session_key(listen, daemon, keyid) + body).digest()
    for _ in range(5):
        s.sendto(body + mac, (daemon, 123))
        try:
            reply, _ = s.recvfrom(2048)
        except socket.timeout:
            continue
        if reply[0] & 7 != 4 or reply[24:32] != header[40:48]:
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
