"""A scripted Autokey server for a daemon's client association: it
answers the association request with the host name S (no identity
scheme, MD5 with RSA signatures) and each certificate request with the
certificate file given for that name (DER) as it stands, or an 8-octet
response for a name it has none of. Every reply carries a MAC keyed with
the session key of the request's key ID. It runs for SECONDS and prints
what it answered.

    autokey_server.py LISTEN_ADDRESS SECONDS NAME=CERT.der..."""

import socket
import sys
import time

from autokey_fields import (ASSOC, CERT, HEADER_LEN, MAC_LEN, RESPONSE, field, fields, header,
                            mac_ok, ntp_now, stamp, with_mac)

SERVER_ASSOCID = 5
# The status word of the association response: the signature's object
# number (md5WithRSAEncryption, 8) and Autokey enabled.
STATUS = (8 << 16) | 0x01
DAY = 86400


def answer(request, certs):
    """The field answering the first field of REQUEST, or none."""
    try:
        asked = fields(request)
    except ValueError:
        return b"", "malformed"
    if not asked or asked[0].response:
        return b"", "no request"
    f = asked[0]
    now = ntp_now()
    if f.code == ASSOC:
        return field(ASSOC, SERVER_ASSOCID, b"S", now, STATUS, flags=RESPONSE), "assoc"
    if f.code == CERT:
        name = f.value.decode("ascii", "replace")
        der = certs.get(name)
        if der is None:
            return field(CERT, f.associd, flags=RESPONSE), "cert %s: none" % name
        # The file stamp a day back: the certificates begin now.
        return field(CERT, f.associd, der, now, now - DAY, flags=RESPONSE), "cert %s" % name
    return b"", "code %d ignored" % f.code


def main():
    listen, seconds = sys.argv[1], float(sys.argv[2])
    certs = {}
    for arg in sys.argv[3:]:
        name, path = arg.split("=", 1)
        with open(path, "rb") as f:
            certs[name] = f.read()
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((listen, 123))
    s.settimeout(1.0)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            request, (src, port) = s.recvfrom(2048)
        except socket.timeout:
            continue
        if len(request) < HEADER_LEN + MAC_LEN or request[0] & 7 != 3:
            continue
        keyid = mac_ok(request, src, listen)
        if keyid is None:
            print("request from %s with a MAC not keyed by its session key" % src, flush=True)
            continue
        ext, what = answer(request, certs)
        now = stamp(ntp_now())
        reply = header(4, xmt=now, org=bytes(request[40:48]), stratum=2, refid=b"PY\0\0")
        reply[16:24] = now
        reply[32:40] = now
        s.sendto(with_mac(bytes(reply) + ext, listen, src, keyid), (src, port))
        print("%s: %s" % (src, what), flush=True)
    s.close()


if __name__ == "__main__":
    main()
