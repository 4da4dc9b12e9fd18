"""A scripted NTP server for the e2e tests: answers every client request
(mode 3) on one address with a server reply (mode 4) whose header the
command line sets, and prints one line per request on standard output.

    ntp_responder.py ADDRESS [--offset S] [--stratum N] [--leap N]
                     [--refid TEXT] [--key ID:SECRET] [--forge] [--kiss CODE]
                     [--ready FILE]

--offset: the server's clock this many seconds ahead of the host's.
--key: sign each reply with an MD5 MAC under key ID; --forge spoils its
last octet. --kiss: answer with a Kiss-o'-Death of that code (leap 3,
stratum 0). --ready: a file written once the socket is bound.
"""
import argparse
import hashlib
import socket
import struct
import sys
import time

NTP_EPOCH = 2208988800


def ntp_stamp(t):
    secs = int(t)
    frac = int((t - secs) * 2**32) & 0xFFFFFFFF
    return ((secs + NTP_EPOCH) << 32) | frac


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("address")
    ap.add_argument("--offset", type=float, default=0.0)
    ap.add_argument("--stratum", type=int, default=1)
    ap.add_argument("--leap", type=int, default=0)
    ap.add_argument("--refid", default="GPS")
    ap.add_argument("--key")
    ap.add_argument("--forge", action="store_true")
    ap.add_argument("--kiss")
    ap.add_argument("--ready")
    args = ap.parse_args()

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((args.address, 123))
    if args.ready:
        open(args.ready, "w").close()
    while True:
        data, peer = sock.recvfrom(2048)
        arrived = time.time() + args.offset
        if len(data) < 48 or data[0] & 7 != 3:
            continue
        version = (data[0] >> 3) & 7
        print("request from %s:%d length %d" % (peer[0], peer[1], len(data)), flush=True)
        leap, stratum, refid = args.leap, args.stratum, args.refid.encode()
        if args.kiss:
            leap, stratum, refid = 3, 0, args.kiss.encode()
        ref = ntp_stamp(arrived - 16) if not args.kiss else 0
        sent = time.time() + args.offset
        reply = struct.pack(
            "!BBbbII4s4Q",
            (leap << 6) | (version << 3) | 4,
            stratum,
            6,
            -20,
            0x100,
            0x200,
            refid.ljust(4, b"\0")[:4],
            ref,
            struct.unpack("!Q", data[40:48])[0],
            ntp_stamp(arrived) if not args.kiss else 0,
            ntp_stamp(sent) if not args.kiss else 0,
        )
        if args.key:
            keyid, secret = args.key.split(":", 1)
            mac = struct.pack("!I", int(keyid)) + hashlib.md5(secret.encode() + reply).digest()
            if args.forge:
                mac = mac[:-1] + bytes([mac[-1] ^ 1])
            reply += mac
        sock.sendto(reply, peer)


if __name__ == "__main__":
    sys.exit(main())
