"""ptyplay fixtures of binary GPS receivers for the e2e tests, and the
octets their drivers are expected to write first, escaped as ptyplay's
transcript shows them.

    gps_fixtures.py jupiter SECONDS            the fixture
    gps_fixtures.py jupiter-config             the configuration the driver sends
    gps_fixtures.py thunderbolt SECONDS
    gps_fixtures.py thunderbolt-config
    gps_fixtures.py palisade SECONDS           event mode: a fixed answer to each RTS pulse
    gps_fixtures.py praecis SECONDS            the same after the reply to "SPSTAT"

Every fixture starts at 2027-01-15T08:00:00Z; its stream is written for
every second from that start."""

import struct
import sys

START = "2027-01-15T08:00:00Z"
T0 = 1800000000  # its Unix seconds
GPS_EPOCH = 315964800
WEEK = 604800


def fixture_octets(data):
    """Octets for a fixture's send or expect: letters and digits as they
    are, everything else as \\xHH (so that no brace starts a template
    field and no blank is lost)."""
    return "".join(chr(c) if chr(c).isalnum() and c < 0x80 else "\\x%02x" % c for c in data)


def transcript_octets(data):
    """Octets as ptyplay's transcript escapes them."""
    out = []
    for c in data:
        if c == 0x5C:
            out.append("\\\\")
        elif c == 0x0D:
            out.append("\\r")
        elif c == 0x0A:
            out.append("\\n")
        elif c < 0x20 or c > 0x7E:
            out.append("\\x%02x" % c)
        else:
            out.append(chr(c))
    return "".join(out)


# ---- Rockwell Jupiter: little-endian words, both checksums ----

def jupiter_checksum(octets):
    words = struct.unpack("<%dH" % (len(octets) // 2), octets)
    return (-sum(words)) & 0xFFFF


def jupiter_message(ident, words, flags=0):
    head = struct.pack("<HHHBB", 0x81FF, ident, len(words), 0, flags)
    head += struct.pack("<H", jupiter_checksum(head))
    if not words:
        return head
    data = struct.pack("<%dH" % len(words), *words)
    return head + data + struct.pack("<H", jupiter_checksum(data))


def put32(words, octet, value):
    words[octet // 2] = value & 0xFFFF
    words[octet // 2 + 1] = value >> 16


def jupiter_position(unix):
    words = [0] * 49
    words[8] = (unix - GPS_EPOCH) // WEEK
    put32(words, 18, (unix - GPS_EPOCH) % WEEK)
    return jupiter_message(1000, words)


def jupiter_time_mark(unix_announced, set_time):
    words = [0] * 14
    put32(words, 0, set_time)
    put32(words, 16, (unix_announced - GPS_EPOCH) % WEEK)
    words[13] = 3  # valid, synchronized to UTC
    return jupiter_message(1108, words)


def jupiter_config():
    return (jupiter_message(0xFFFF, [], 0x85) + jupiter_message(1011, [], 0x0D) +
            jupiter_message(1108, [0, 1, 0], 0x65) + jupiter_message(1000, [0, 1, 0], 0x65) +
            jupiter_message(1220, [0, 2], 0x05))


def jupiter(seconds):
    """The pulse of each second, then 0.4 s later the position and the time
    mark that announces the next pulse."""
    lines = ["start " + START]
    for i in range(1, seconds + 1):
        lines.append("pps %d" % i)
        message = jupiter_position(T0 + i) + jupiter_time_mark(T0 + i + 1, 100 * i)
        lines.append("at %d.4 send %s" % (i, fixture_octets(message)))
    return lines


# ---- Trimble TSIP: DLE framing, big-endian fields ----

def tsip(ident, data):
    out = bytearray([0x10, ident])
    for c in data:
        if c == 0x10:
            out.append(0x10)
        out.append(c)
    return bytes(out + b"\x10\x03")


def tsip_primary_timing(unix):
    hour, minute, second = (unix % 86400) // 3600, (unix % 3600) // 60, unix % 60
    data = bytearray(17)
    data[0] = 0xAB
    data[1:5] = struct.pack(">I", (unix - GPS_EPOCH) % WEEK)
    data[5:7] = struct.pack(">H", (unix - GPS_EPOCH) // WEEK)
    data[7:9] = struct.pack(">h", 18)  # UTC offset
    data[9] = 0x03  # UTC time, PPS from UTC
    data[10], data[11], data[12] = second, minute, hour
    data[13], data[14] = 15, 1
    data[15:17] = struct.pack(">H", 2027)
    return tsip(0x8F, data)


def tsip_supplemental():
    data = bytearray(68)
    data[0] = 0xAC
    return tsip(0x8F, data)


def tsip_primary_utc(event, hour):
    data = bytearray(22)
    data[0] = 0xAD
    data[1:3] = struct.pack(">H", event)
    data[3:11] = struct.pack(">d", 0.0)
    data[11], data[12], data[13] = hour, 0, 0
    data[14], data[15] = 15, 1
    data[16:18] = struct.pack(">H", 2027)
    data[18] = 0  # doing fixes
    data[19] = 0x01  # UTC flags: no leap second
    return tsip(0x8F, data)


def thunderbolt_config():
    return bytes([0x10, 0x8E, 0xA2, 0x03, 0x10, 0x03, 0x10, 0x8E, 0xA5, 0x00, 0x05, 0x10, 0x03])


def thunderbolt(seconds):
    """Synchronous mode: the timing packets of each second at its start."""
    lines = ["start " + START]
    for i in range(1, seconds + 1):
        message = tsip_primary_timing(T0 + i) + tsip_supplemental()
        lines.append("at %d send %s" % (i, fixture_octets(message)))
    return lines


# The answer to every pulse: 8F-AD with event count 1, always 08:00:00.
# The kit renders text, not TSIP's binary fields, so its time is not the
# pulse's: a clock that plays it is not for selection.
ANSWER = "on rts rise send %s after 0.1" % fixture_octets(tsip_primary_utc(1, 8))
PRAECIS_STATUS = b"PRAECIS STATUS OK"


def palisade(seconds):
    """Event mode: besides the answers, a periodic 8F-AD each second (event
    count 0, 23:00:00) that the driver ignores."""
    lines = ["start " + START, ANSWER]
    for i in range(1, seconds + 1):
        lines.append("at %d.5 send %s" % (i, fixture_octets(tsip_primary_utc(0, 23))))
    return lines


def praecis(seconds):
    """The Praecis answers "SPSTAT" with a line of text, then the pulse."""
    return ["start " + START,
            "on %s send %s after 0.1" % (fixture_octets(b"SPSTAT\r\n"),
                                         fixture_octets(PRAECIS_STATUS + b"\r\n")),
            ANSWER, "at %d end" % seconds]


def main(argv):
    kind = argv[1]
    if kind == "jupiter":
        print("\n".join(jupiter(int(argv[2]))))
    elif kind == "jupiter-config":
        print(transcript_octets(jupiter_config()))
    elif kind == "thunderbolt":
        print("\n".join(thunderbolt(int(argv[2]))))
    elif kind == "thunderbolt-config":
        print(transcript_octets(thunderbolt_config()))
    elif kind == "palisade":
        print("\n".join(palisade(int(argv[2]))))
    elif kind == "praecis":
        print("\n".join(praecis(int(argv[2]))))
    else:
        sys.exit("unknown fixture " + kind)


if __name__ == "__main__":
    main(sys.argv)
