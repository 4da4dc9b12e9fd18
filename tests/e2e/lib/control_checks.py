"""Checks of a running quord's control server, run by quord_control.sh.

usage: control_checks.py WORKDIR SERVER_NS
       control_checks.py --send-events DAEMON_ADDR SERVER_ADDR

The daemon listens on 127.0.0.1:123 with the control key 1 ("ctlsecret"),
trusted key 2 ("othersecret"), a saveconfigdir of WORKDIR/save/, the
protostats file WORKDIR/protostats, "setvar site = lab default", and
127.0.0.4 restricted by nomodify, notrap and nomrulist. It reaches
10.126.0.2 in the network namespace SERVER_NS over a veth pair (its own
end 10.126.0.1); the script runs itself there with --send-events to play a
server the daemon is configured to use. Each check prints "ok NAME"; the
first failure prints what differed and exits 1."""

import os
import re
import socket
import stat
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mode6  # noqa: E402

CONTROL = (1, b"ctlsecret")
OTHER = (2, b"othersecret")
V2 = (2 << 3) | 6


def fail(what, got=None, want=None):
    print("FAIL: %s" % what)
    if got is not None or want is not None:
        print("  got:  %r" % (got,))
        print("  want: %r" % (want,))
    sys.exit(1)


def same(what, got, want):
    if got != want:
        fail(what, got, want)


def ok(name):
    print("ok " + name)
    sys.stdout.flush()


def one(what, replies):
    if len(replies) != 1:
        fail("%s: %d datagrams" % (what, len(replies)), [r.raw for r in replies])
    return replies[0]


def leap_bits(status):
    return status >> 14


def expect_error(what, replies, seq, opcode, code, key=None, associd=0):
    """The whole error datagram, byte for byte: header (with a MAC over it
    when the request was signed)."""
    r = one(what, replies)
    hdr = struct.pack("!BBHHHHH", r.li_vn_mode, 0xC0 | opcode, seq, code << 8, associd, 0, 0)
    want = hdr if key is None else hdr + mode6.md5_mac(key[0], key[1], hdr)
    same(what + ": leap and version", r.li_vn_mode & 0x3F, V2)
    same(what, r.raw, want)


def expect_text(what, replies, seq, opcode, text, status=None, associd=0, key=None):
    """A one-datagram text reply, byte for byte."""
    r = one(what, replies)
    st = r.status if status is None else status
    msg = mode6.pad(mode6.header(opcode, seq, associd, len(text), flags=0x80, status=st,
                                 leap=r.li_vn_mode >> 6) + text, 4)
    if key is not None:
        msg = mode6.pad(msg, 8)
        msg += mode6.md5_mac(key[0], key[1], msg)
    same(what, r.raw, msg)
    return r


def client_packet(src, count=1):
    """Plain client (mode 3) requests, so the source lands on the MRU list."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((src, 0))
    s.settimeout(1.0)
    for i in range(count):
        s.sendto(bytes([0x23]) + bytes(39) + struct.pack("!Q", 0x1234 + i), ("127.0.0.1", 123))
        try:
            s.recvfrom(2048)
        except socket.timeout:
            fail("no reply to a client request from " + src)
    port = s.getsockname()[1]
    s.close()
    return port


def send_events(daemon, server):
    """Events for the daemon's association with the server: 14 alternating
    ones, a forged MAC (bad_auth) and a rate kiss-o'-death (rate_exceeded),
    which after the mobilization fill the counter; then only forged MACs,
    which differ from the last event and so are dropped. Each packet has a
    new transmit time stamp."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((server, 123))
    for i in range(24):
        xmt = struct.pack("!II", 0xE0000000 + i, 0x1000 * (i + 1))
        if i % 2 == 0 or i >= 14:
            pkt = bytes([0x24, 2, 6, 0xEC]) + bytes(36) + xmt + struct.pack("!I", 2) + bytes(16)
        else:
            pkt = bytes([0xE4, 0, 6, 0xEC]) + bytes(8) + b"RATE" + bytes(24) + xmt
        s.sendto(pkt, (daemon, 123))
        time.sleep(0.02)
    s.close()


if sys.argv[1] == "--send-events":
    send_events(sys.argv[2], sys.argv[3])
    sys.exit(0)

WORK = sys.argv[1]
SERVER_NS = sys.argv[2]
SERVER = "10.126.0.2"

c = mode6.Client("127.0.0.2", 40000)

# ---- status and variables ----

seq, r = c.transact(1)
st = one("read status", r)
same("read status: whole datagram",
     st.raw, mode6.header(1, seq, 0, 0, flags=0x80, status=st.status, leap=3))
same("read status: leap bits of the status word", leap_bits(st.status), 3)
same("read status: clock source without a system peer", (st.status >> 8) & 0x3F, 0)
ok("read status")

seq, r = c.transact(2, b"stratum,leap,stratum")
expect_text("named read", r, seq, 2, b"leap=3, stratum=16\r\n")
same("named read: system status", leap_bits(r[0].status), 3)
ok("read variables by name")

seq, r = c.transact(2)
names = [it.partition("=")[0] for it in mode6.items(mode6.joined(r))]
want = ["version", "processor", "system", "leap", "stratum", "precision", "rootdelay",
        "rootdisp", "refid", "reftime", "clock", "peer", "tc", "mintc", "offset", "frequency",
        "sys_jitter", "clk_jitter", "clk_wander", "site"]
same("default read: names in order", names, want)
vals = mode6.as_dict(mode6.items(mode6.joined(r)))
same("default read: setvar value", vals["site"], "lab")
if not re.fullmatch(r"0x[0-9a-f]{8}\.[0-9a-f]{8}", vals["clock"]):
    fail("clock value form", vals["clock"])
ok("read variables (defaults)")

seq, r = c.transact(2, b"daemon_version")
text = mode6.joined(r)
if not re.fullmatch(rb'daemon_version="[^"]+"\r\n', text):
    fail("daemon_version whole text", text)
ok("read extra variable")

for what, data in [("unknown name", b"nosuchvar"), ("name and unknown", b"leap,leapx")]:
    seq, r = c.transact(2, data)
    expect_error(what, r, seq, 2, 5)
ok("unknown variables")

# ---- writes ----

seq, r = c.transact(3, b"leap=1", key=CONTROL)
expect_error("write leap with the key", r, seq, 3, 0, key=CONTROL)
seq, r = c.transact(3, b"leap=7", key=CONTROL)
expect_error("write leap out of range", r, seq, 3, 6, key=CONTROL)
seq, r = c.transact(3, b"leap=1")
expect_error("write leap without the key", r, seq, 3, 1)
seq, r = c.transact(3, b"leap=1", key=OTHER)
expect_error("write leap with another trusted key", r, seq, 3, 1, key=OTHER)
seq, r = c.transact(3, b"site=kitchen", key=CONTROL)
expect_error("write a setvar variable", r, seq, 3, 1, key=CONTROL)
seq, r = c.transact(2, b"leap")
expect_text("leap unchanged", r, seq, 2, b"leap=3\r\n")
ok("write leap")

# ---- configure and saveconfig ----

seq, r = c.transact(8, b"setvar color = blue")
expect_error("configure without the key", r, seq, 8, 1)
seq, r = c.transact(8, b"setvar color = blue", key=OTHER)
expect_error("configure with another key", r, seq, 8, 1, key=OTHER)
seq, r = c.transact(2, b"color")
expect_error("nothing configured without the key", r, seq, 2, 5)

seq, r = c.transact(8, b"setvar color = blue", key=CONTROL)
expect_text("configure with the key", r, seq, 8, b"Config Succeeded\r\n", key=CONTROL)
seq, r = c.transact(2, b"color")
expect_text("configured variable", r, seq, 2, b"color=blue\r\n")
seq, r = c.transact(8, b"statsdir /tmp\n", key=CONTROL)
reply = mode6.joined(r)
if b"statsdir remote configuration ignored" not in reply or b"Succeeded" in reply:
    fail("configure refusal text", reply)
ok("configure")

n = mode6.Client("127.0.0.4", 40000)
seq, r = n.transact(8, b"setvar color = red", key=CONTROL)
expect_text("configure from a nomodify source", r, seq, 8,
            b"runtime configuration prohibited by restrict ... nomodify\r\n", key=CONTROL)
seq, r = n.transact(9, b"x.conf", key=CONTROL)
expect_text("saveconfig from a nomodify source", r, seq, 9,
            b"saveconfig prohibited by restrict ... nomodify\r\n", key=CONTROL)
ok("nomodify")

seq, r = c.transact(9, b"saved.conf")
expect_error("saveconfig without the key", r, seq, 9, 1)
if os.path.exists(os.path.join(WORK, "save", "saved.conf")):
    fail("a file was saved without the key")
seq, r = c.transact(9, b"saved.conf", key=CONTROL)
expect_text("saveconfig", r, seq, 9, b"Configuration saved to saved.conf\r\n", key=CONTROL)
path = os.path.join(WORK, "save", "saved.conf")
st_ = os.lstat(path)
same("saved file mode", stat.S_IMODE(st_.st_mode), 0o600)
saved = open(path).read()
for line in ("controlkey 1", "setvar color = blue"):
    if line not in saved:
        fail("saved file lacks " + line, saved)
seq, r = c.transact(9, b"../escape.conf", key=CONTROL)
expect_text("saveconfig with a path", r, seq, 9,
            b"saveconfig does not allow directory in filename\r\n", key=CONTROL)
seq, r = c.transact(2, b"savedconfig")
expect_text("savedconfig variable", r, seq, 2, b"savedconfig=saved.conf\r\n")
ok("saveconfig")

# ---- MRU list and nonces ----

ports = {src: client_packet(src, 2 if src == "127.0.0.3" else 1)
         for src in ("127.0.0.2", "127.0.0.3", "127.0.0.6")}

seq, r = c.transact(12)
nonce_reply = one("nonce", r)
m = re.fullmatch(rb"nonce=([0-9a-f]{24})\r\n", nonce_reply.data)
if not m:
    fail("nonce form", nonce_reply.data)
nonce = m.group(1)

seq, r = c.transact(10, b"nonce=" + nonce + b",limit=10")
its = mode6.items(mode6.joined(r))
d = mode6.as_dict(its)
same("MRU: first item", its[0], "nonce=" + d["nonce"])
rows = {}
for i in range(10):
    if "addr.%d" % i in d:
        rows[d["addr.%d" % i]] = i
for src, port in ports.items():
    key = "%s:%d" % (src, port)
    if key not in rows:
        fail("MRU: %s missing" % key, d)
    i = rows[key]
    same("MRU count of " + src, d["ct.%d" % i], "2" if src == "127.0.0.3" else "1")
    same("MRU mode and version of " + src, d["mv.%d" % i], "35")
    same("MRU restrictions of " + src, d["rs.%d" % i], "0x0")
    for t in ("last", "first"):
        if not re.fullmatch(r"0x[0-9a-f]{8}\.[0-9a-f]{8}", d["%s.%d" % (t, i)]):
            fail("MRU time stamp form", d["%s.%d" % (t, i)])
if "now" not in d or d.get("last.newest") != d["last.%d" % (len(rows) - 1)]:
    fail("MRU: end of list items", d)
ok("MRU list whole")

# A retrieval in steps: one row, then the rest after it.
seq, r = c.transact(10, b"nonce=" + d["nonce"].encode() + b",limit=1")
first = mode6.as_dict(mode6.items(mode6.joined(r)))
if "now" in first:
    fail("MRU: a one-row answer claims the end", first)
step = b"nonce=%s,limit=5,last.0=%s,addr.0=%s" % (
    first["nonce"].encode(), first["last.0"].encode(), first["addr.0"].encode())
seq, r = c.transact(10, step)
rest = mode6.as_dict(mode6.items(mode6.joined(r)))
same("MRU step: starting entry", (rest.get("last.older"), rest.get("addr.older")),
     (first["last.0"], first["addr.0"]))
same("MRU step: next row", rest.get("addr.0"), d["addr.1"])
ok("MRU retrieval in steps")

other = mode6.Client("127.0.0.2", 40001)
seq, r = other.transact(10, b"nonce=" + rest["nonce"].encode() + b",limit=5", expect=False)
same("MRU with a nonce from another port", r, [])
seq, r = c.transact(10, b"limit=5", expect=False)
same("MRU without a nonce", r, [])
seq, r = c.transact(10, b"nonce=" + rest["nonce"].encode() + b",limit=300")
expect_error("MRU limit out of range", r, seq, 10, 6)
seq, r = n.transact(12)
n_nonce = mode6.as_dict(mode6.items(mode6.joined(r)))["nonce"]
seq, r = n.transact(10, b"nonce=" + n_nonce.encode() + b",limit=5")
expect_error("MRU from a nomrulist source", r, seq, 10, 1)
ok("MRU refusals")

# ---- ordered lists ----

seq, r = c.transact(11, b"ifstats")
expect_error("ifstats without the key", r, seq, 11, 1)
seq, r = c.transact(11, b"ifstats", key=CONTROL)
its = mode6.items(mode6.joined(r))
d = mode6.as_dict(its)
addrs = sorted(v for k, v in d.items() if k.startswith("addr."))
if "127.0.0.1:123" not in addrs:
    fail("ifstats: loopback endpoint", addrs)
names = ["addr", "bcast", "en", "name", "flags", "tl", "mc", "rx", "tx", "txerr", "pc", "up"]
for k in (k for k in d if k.startswith("addr.")):
    idx = k[5:]
    for nm in names:
        if "%s.%s" % (nm, idx) not in d:
            fail("ifstats row %s lacks %s" % (idx, nm), d)
same("ifstats: items per row", len(its), len(addrs) * 13)
seq, r = c.transact(11, b"ifstats ", key=CONTROL)
expect_error("ifstats and a space", r, seq, 11, 5, key=CONTROL)
seq, r = c.transact(11, b"addr_restrictions", key=CONTROL)
d = mode6.as_dict(mode6.items(mode6.joined(r)))
rows = {d["addr.%s" % k[6:]]: d[k] for k in d if k.startswith("flags.")}
same("restriction of 127.0.0.4", rows.get("127.0.0.4"), "nomodify notrap")
ok("ordered lists")

# ---- traps ----

receivers = [mode6.Client("127.0.0.2", 6001 + i) for i in range(4)]
for i, t in enumerate(receivers[:3]):
    seq, r = t.transact(6)
    same("set trap %d" % i, one("set trap", r).raw, mode6.header(6, seq, flags=0x80,
                                                                  leap=r[0].li_vn_mode >> 6))
seq, r = receivers[3].transact(6)
if len(r) != 2:
    fail("fourth trap receiver: error and reply", [x.raw for x in r])
same("fourth trap receiver refused", r[0].error, 1)
same("fourth trap receiver: normal reply after", r[1].raw,
     mode6.header(6, seq, flags=0x80, leap=r[1].li_vn_mode >> 6))
seq, r = n.transact(6)
expect_error("trap from a notrap source", r, seq, 6, 1)
ok("set traps")

# An association configured remotely reports its mobilization to every
# receiver, each with its own sequence 1.
seq, r = c.transact(8, b"server " + SERVER.encode(), key=CONTROL)
expect_text("configure a server", r, seq, 8, b"Config Succeeded\r\n", key=CONTROL)
assocs = []
for i, t in enumerate(receivers[:3]):
    msgs = [m for m in t.receive(1.0) if m.opcode == 7]
    if not msgs:
        fail("receiver %d got no trap message" % i)
    m0 = msgs[0]
    same("trap message %d: response, opcode 7" % i, m0.r_m_e_op & 0xDF, 0x87)
    same("trap message %d: sequence" % i, m0.sequence, 1)
    same("trap message %d: event" % i, m0.status & 0xFF, 0x11)
    td = mode6.as_dict(mode6.items(mode6.joined([m for m in msgs if m.sequence == 1])))
    same("trap message %d: source" % i, td.get("srcadr"), SERVER)
    assocs.append(m0.associd)
if len(set(assocs)) != 1 or assocs[0] == 0:
    fail("trap messages name the association", assocs)
associd = assocs[0]
if receivers[3].receive(0.5):
    fail("the refused receiver got a trap message")
ok("trap messages")

# ---- event counters ----

# Different events in a row from the association count up to 15; further
# ones leave no trace at all.
subprocess.run(["ip", "netns", "exec", SERVER_NS, sys.executable, os.path.abspath(__file__),
                "--send-events", "10.126.0.1", SERVER], check=True, timeout=60)
time.sleep(0.5)
seq, r = c.transact(1, associd=associd)
st = r[0]
same("association event counter", (st.status >> 4) & 0xF, 15)
same("association last event", st.status & 0xF, 7)
with open(os.path.join(WORK, "protostats")) as f:
    lines = [ln for ln in f if " %s " % SERVER in ln]
same("protostats lines of the association", len(lines), 15)
ok("event counters")

# ---- a nonce grows stale ----

seq, r = c.transact(12)
stale = mode6.as_dict(mode6.items(mode6.joined(r)))["nonce"]
time.sleep(17)
seq, r = c.transact(10, b"nonce=" + stale.encode() + b",limit=5", expect=False)
same("MRU with a stale nonce", r, [])
ok("stale nonce")
print("control checks: all passed")
