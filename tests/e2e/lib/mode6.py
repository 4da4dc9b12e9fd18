"""A small control (mode-6) client for the e2e tests: builds requests as a
monitoring tool does (optionally signed with an MD5 key), sends them from a
chosen local address and port, and gathers the reply fragments as they
arrive, keeping every datagram for byte-by-byte checks."""

import hashlib
import socket
import struct

HEADER = struct.Struct("!BBHHHHH")


def header(opcode, sequence, associd=0, count=0, version=2, flags=0, status=0, offset=0, leap=0):
    return HEADER.pack((leap << 6) | (version << 3) | 6, flags | opcode, sequence, status,
                       associd, offset, count)


def pad(data, to):
    return data + bytes(-len(data) % to)


def request(opcode, data=b"", sequence=1, associd=0, version=2):
    """A request: header, data, zero padding to 4."""
    return pad(header(opcode, sequence, associd, len(data), version) + data, 4)


def md5_mac(keyid, secret, data):
    return struct.pack("!I", keyid) + hashlib.md5(secret + data).digest()


def sign(message, keyid, secret):
    """Padded to 8, then the key identifier and the MD5 digest."""
    body = pad(message, 8)
    return body + md5_mac(keyid, secret, body)


class Reply:
    """One datagram of a reply, split into its fields."""

    def __init__(self, raw):
        self.raw = raw
        (self.li_vn_mode, self.r_m_e_op, self.sequence, self.status, self.associd, self.offset,
         self.count) = HEADER.unpack(raw[:12])
        self.data = raw[12:12 + self.count]

    @property
    def opcode(self):
        return self.r_m_e_op & 0x1F

    @property
    def error(self):
        return self.status >> 8 if self.r_m_e_op & 0x40 else None

    @property
    def more(self):
        return bool(self.r_m_e_op & 0x20)


class Client:
    """A UDP socket bound to (source, port), talking to the daemon."""

    def __init__(self, source="127.0.0.2", port=0, server=("127.0.0.1", 123), reuse=False):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        if reuse:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((source, port))
        self.server = server
        self.sequence = 0

    def close(self):
        self.sock.close()

    def next_sequence(self):
        self.sequence = (self.sequence + 1) & 0xFFFF
        return self.sequence

    def send(self, datagram):
        self.sock.sendto(datagram, self.server)

    def receive(self, timeout=1.0):
        """Every datagram that arrives until the socket is quiet for timeout."""
        self.sock.settimeout(timeout)
        got = []
        while True:
            try:
                got.append(Reply(self.sock.recvfrom(2048)[0]))
            except socket.timeout:
                return got

    def transact(self, opcode, data=b"", associd=0, key=None, version=2, timeout=1.0,
                 expect=True):
        """Sends one request and returns the datagrams of its reply, those
        of other sequences left out. key is (keyid, secret) or None."""
        seq = self.next_sequence()
        message = request(opcode, data, seq, associd, version)
        if key is not None:
            message = sign(message, *key)
        self.send(message)
        replies = [r for r in self.receive_until_last(timeout, expect) if r.sequence == seq]
        return seq, replies

    def receive_until_last(self, timeout, expect):
        """Datagrams until the last fragment (or an error) and a short
        quiet after it, or until the timeout when none comes."""
        got = []
        self.sock.settimeout(timeout)
        while True:
            try:
                r = Reply(self.sock.recvfrom(2048)[0])
            except socket.timeout:
                return got
            got.append(r)
            if not r.more and expect:
                self.sock.settimeout(0.2)


def joined(replies):
    """The reply's data in offset order; raises when fragments miss."""
    data = b""
    for r in sorted((r for r in replies if r.error is None), key=lambda r: r.offset):
        if r.offset != len(data):
            raise AssertionError("fragment at %d after %d octets" % (r.offset, len(data)))
        data += r.data
    return data


def items(text):
    """Items of a reply text: name, or name=value, split at the separators."""
    if isinstance(text, bytes):
        text = text.decode("ascii", "replace")
    out, cur, quoted = [], "", False
    i = 0
    while i < len(text):
        c = text[i]
        if c == '"':
            quoted = not quoted
        if not quoted and c == ",":
            out.append(cur)
            cur = ""
            while i + 1 < len(text) and text[i + 1] in " \r\n":
                i += 1
        elif quoted or c not in "\r\n":
            cur += c
        i += 1
    if cur:
        out.append(cur)
    return out


def as_dict(its):
    d = {}
    for it in its:
        name, _, value = it.partition("=")
        d.setdefault(name, value)
    return d
