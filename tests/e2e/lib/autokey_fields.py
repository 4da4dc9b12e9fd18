"""NTP packets with Autokey extension fields, as another Autokey host
builds and reads them: the 48-octet header, extension fields (first word:
response 0x80, error 0x40, version 2, code, length; association ID, time
stamp, file stamp, value length, value, signature length, signature) and
MACs keyed with session keys, MD5(source, destination, key ID, cookie).
Imported by the e2e scripts beside it; not a test of its own."""

import hashlib
import os
import socket
import struct
import time

MAC_LEN = 20  # key ID and MD5 digest
HEADER_LEN = 48
NTP_UNIX = 2208988800  # seconds from 1900 to 1970

RESPONSE = 0x80000000
ERROR = 0x40000000
ASSOC, CERT, COOK, AUTO, LEAP, SIGN = 1, 2, 3, 4, 5, 6


def ntp_now():
    """Whole NTP seconds now."""
    return int(time.time()) + NTP_UNIX


def session_key(src, dst, keyid, cookie=0):
    """The secret of a session key: the whole digest."""
    return hashlib.md5(socket.inet_aton(src) + socket.inet_aton(dst) +
                       struct.pack("!II", keyid, cookie)).digest()


def next_keyid(src, dst, keyid):
    return struct.unpack("!I", session_key(src, dst, keyid)[:4])[0]


def random_keyid():
    """A key ID in the session-key range (above 65535)."""
    return 0x10000 + struct.unpack("!I", os.urandom(4))[0] % 0xfffe0000


def with_mac(body, src, dst, keyid, cookie=0):
    """The packet BODY followed by its MAC under the session key."""
    digest = hashlib.md5(session_key(src, dst, keyid, cookie) + body).digest()
    return body + struct.pack("!I", keyid) + digest


def mac_ok(packet, src, dst):
    """The key ID of a packet whose MAC checks with its session key
    (cookie 0), else None."""
    if len(packet) < HEADER_LEN + MAC_LEN:
        return None
    body = packet[:-MAC_LEN]
    keyid, digest = struct.unpack("!I16s", packet[-MAC_LEN:])
    if keyid <= 65535:
        return None
    if hashlib.md5(session_key(src, dst, keyid) + body).digest() != digest:
        return None
    return keyid


def header(mode, xmt=None, org=b"\0" * 8, stratum=0, refid=b"\0" * 4):
    """A version-4 header of MODE; XMT and ORG are 8-octet time stamps."""
    if xmt is None:
        xmt = os.urandom(8)
    b = bytearray(HEADER_LEN)
    b[0] = (4 << 3) | mode
    b[1] = stratum
    b[2] = 6
    b[3] = 0xec
    b[12:16] = refid
    b[24:32] = org
    b[40:48] = xmt
    return b


def stamp(seconds):
    """An 8-octet NTP time stamp of whole SECONDS."""
    return struct.pack("!II", seconds, 0)


def field(code, associd, value=None, tstamp=0, fstamp=0, sig=b"", flags=0, length=None):
    """An extension field of CODE with FLAGS (RESPONSE, ERROR); without
    VALUE the bare 8 octets; LENGTH (a multiple of 4) pads it with zeros."""
    word = flags | (2 << 24) | (code << 16)
    if value is None:
        body = struct.pack("!I", associd)
    else:
        pad = b"\0" * (-len(value) % 4)
        sig_pad = b"\0" * (-len(sig) % 4)
        body = (struct.pack("!IIII", associd, tstamp, fstamp, len(value)) + value + pad +
                struct.pack("!I", len(sig)) + sig + sig_pad)
    total = 4 + len(body)
    if length is not None:
        body += b"\0" * (length - total)
        total = length
    return struct.pack("!I", word | total) + body


class Field:
    """A received field: its first word, code, flags, association ID and,
    when it carries them, time stamp, file stamp, value and signature."""

    def __init__(self, raw):
        self.raw = raw
        self.word, self.associd = struct.unpack("!II", raw[:8])
        self.code = (self.word >> 16) & 0xff
        self.response = bool(self.word & RESPONSE)
        self.error = bool(self.word & ERROR)
        self.length = self.word & 0xffff
        self.tstamp = self.fstamp = 0
        self.value = self.sig = b""
        if len(raw) >= 24:
            self.tstamp, self.fstamp, vallen = struct.unpack("!III", raw[8:20])
            self.value = raw[20:20 + vallen]
            at = 20 + (vallen + 3) // 4 * 4
            if at + 4 <= len(raw):
                siglen = struct.unpack("!I", raw[at:at + 4])[0]
                self.sig = raw[at + 4:at + 4 + siglen]

    def signed_octets(self):
        """What the signature covers: time stamp, file stamp, value length
        and value."""
        return self.raw[8:20 + len(self.value)]


def fields(packet, mac_len=MAC_LEN):
    """The extension fields between the header and a MAC of MAC_LEN."""
    out = []
    at, end = HEADER_LEN, len(packet) - mac_len
    while end - at >= 8:
        length = struct.unpack("!I", packet[at:at + 4])[0] & 0xffff
        if length < 8 or at + length > end:
            raise ValueError("field at %d of length %d runs past %d" % (at, length, end))
        out.append(Field(packet[at:at + length]))
        at += (length + 3) // 4 * 4
    return out
