"""NTP clients for the e2e tests: sends client requests (version 4, mode 3)
from many loopback source addresses to one server, so that its MRU list
fills with them. Inside the sandbox every address of 127.0.0.0/8 is local,
so a socket can bind any of them.

    ntp_clients.py SERVER FIRST COUNT [--each N] [--seconds S] [--gap MS] [--wait S]

Sends N requests (1 by default) from each of the COUNT source addresses
that follow FIRST (an IPv4 address; .0 and .255 octets are skipped), all of
one source before the next; with --seconds it keeps going round the
sources until that time is up, pausing --gap milliseconds after each
round. After a source's N requests it reads their replies until all N came
or none came for --wait seconds (2 by default; a rate-limited source gets
fewer): the traffic goes at the pace the server answers, so at most N
requests wait in its receive queue and neither they nor anyone else's
requests are lost to a full queue, however slow the server is. Prints the
number of requests sent.
"""
import argparse
import ipaddress
import socket
import struct
import time


def sources(first, count):
    a = int(ipaddress.IPv4Address(first))
    n = 0
    while n < count:
        if a & 0xFF not in (0, 255):
            yield str(ipaddress.IPv4Address(a))
            n += 1
        a += 1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("server")
    ap.add_argument("first")
    ap.add_argument("count", type=int)
    ap.add_argument("--each", type=int, default=1)
    ap.add_argument("--seconds", type=float, default=0)
    ap.add_argument("--gap", type=float, default=0)
    ap.add_argument("--wait", type=float, default=2.0)
    args = ap.parse_args()

    request = struct.pack("!B47x", (4 << 3) | 3)
    addrs = list(sources(args.first, args.count))
    sent = 0
    end = time.time() + args.seconds
    while True:
        for src in addrs:
            # One socket at a time: any number of sources, few descriptors.
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.bind((src, 0))
                for _ in range(args.each):
                    s.sendto(request, (args.server, 123))
                    sent += 1
                s.settimeout(args.wait)
                try:
                    for _ in range(args.each):
                        s.recv(1024)
                except socket.timeout:
                    pass
        if args.gap:
            time.sleep(args.gap / 1000.0)
        if time.time() >= end:
            break
    print(sent, flush=True)


if __name__ == "__main__":
    main()
