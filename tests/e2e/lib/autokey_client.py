"""A stranger's Autokey requests to the daemon as a server, each in a
client request with a session-key MAC: a certificate request for S gets
the certificate, whose DER, signed octets and signature it writes to
OUT/cert.der, OUT/cert.signed and OUT/cert.sig for openssl to check; one
for "nosuch" gets an 8-octet response; a 20-octet cookie request an
8-octet error response, and so does a certificate request of 2048
octets; a sign request whose signed certificate cannot fit into a reply
gets a reply without a field; and a plain client request is still
answered after them.

    autokey_client.py DAEMON_ADDRESS LISTEN_ADDRESS OUT BIG_CERT.der"""

import socket
import sys

from autokey_fields import (CERT, COOK, ERROR, RESPONSE, SIGN, field, fields, header, mac_ok,
                            ntp_now, random_keyid, with_mac)

ASSOCID = 3  # the association ID the requests carry


def fail(message):
    print("autokey_client: " + message, file=sys.stderr)
    sys.exit(1)


class Asker:
    def __init__(self, daemon, listen):
        self.daemon, self.listen = daemon, listen
        self.s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.s.bind((listen, 0))
        self.s.settimeout(2.0)

    def ask(self, what, ext=b"", mac=True):
        """The daemon's reply to a client request carrying EXT."""
        request = header(3)
        body = bytes(request) + ext
        keyid = random_keyid()
        packet = with_mac(body, self.listen, self.daemon, keyid) if mac else body
        for _ in range(5):
            self.s.sendto(packet, (self.daemon, 123))
            try:
                reply, _ = self.s.recvfrom(4096)
            except socket.timeout:
                continue
            if reply[0] & 7 != 4 or reply[24:32] != request[40:48]:
                fail("%s: not a reply to the request: %s" % (what, reply.hex()))
            if mac and mac_ok(reply, self.daemon, self.listen) != keyid:
                fail("%s: the reply's MAC is not keyed by the session key" % what)
            return fields(reply) if mac else []
        fail("%s: no reply" % what)


def only_field(what, got):
    if len(got) != 1:
        fail("%s: %d fields in the reply" % (what, len(got)))
    return got[0]


def main():
    daemon, listen, out, big_cert = sys.argv[1:5]
    asker = Asker(daemon, listen)
    now = ntp_now()

    f = only_field("certificate", asker.ask("certificate", field(CERT, ASSOCID, b"S", now)))
    if f.word >> 16 != 0x8202 or f.associd != ASSOCID or not f.value or not f.sig:
        fail("certificate: %08x %d, %d octets, signature %d" %
             (f.word, f.associd, len(f.value), len(f.sig)))
    for name, octets in (("cert.der", f.value), ("cert.signed", f.signed_octets()),
                         ("cert.sig", f.sig)):
        with open("%s/%s" % (out, name), "wb") as o:
            o.write(octets)
    print("certificate: %d octets, signature %d" % (len(f.value), len(f.sig)))

    f = only_field("nosuch", asker.ask("nosuch", field(CERT, ASSOCID, b"nosuch", now)))
    if f.word != 0x82020008 or len(f.raw) != 8:
        fail("nosuch: %s" % f.raw.hex())
    print("nosuch: %08x" % f.word)

    f = only_field("short cookie request",
                   asker.ask("short cookie request", field(COOK, ASSOCID, length=20)))
    if f.word != (RESPONSE | ERROR | 0x02030008) or len(f.raw) != 8:
        fail("short cookie request: %s" % f.raw.hex())
    print("short cookie request: %08x" % f.word)

    # A certificate request of 2048 octets: its name is far too long to
    # be anyone's, and the answer is an error response.
    long_request = field(CERT, ASSOCID, b"S" * 2024, now)
    if len(long_request) != 2048:
        fail("the long field is %d octets" % len(long_request))
    f = only_field("2048-octet field", asker.ask("2048-octet field", long_request))
    if f.word != (RESPONSE | ERROR | 0x02020008):
        fail("2048-octet field: %s" % f.raw.hex())
    print("2048-octet field: %08x" % f.word)

    with open(big_cert, "rb") as c:
        cert = c.read()
    got = asker.ask("big sign request", field(SIGN, ASSOCID, cert, now))
    if got:
        fail("big sign request: a field in the reply: %s" % got[0].raw[:8].hex())
    print("big sign request of %d octets: no field" % len(cert))

    asker.ask("plain request", mac=False)
    print("plain request answered")


if __name__ == "__main__":
    main()
