#!/bin/sh
# The driver test kit's tools: devns (a private /dev with null, urandom,
# tty and a pty instance of its own, and private /etc/ntp,
# /var/spool/lock and /tmp on request, none of it reaching the host), ptyplay (plays
# a fixture on a pty at the fixture's times on the simulated clock, awaits
# the driver's writes, keeps a transcript, writes PPS edges), the modem-line
# shim (answers the modem ioctls ptys refuse and logs RTS and DTR) and
# shmwrite (makes the segments as the daemon would).
set -eu
. "$(dirname "$0")/lib/quord_e2e.sh"
kit="$QUOR_BUILD/tests/refclock"
devns="$kit/devns"
logs="*.out transcript *.transcript modem.log"
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0"

# ---- devns ----
"$devns" --etc-ntp --spool-lock /bin/sh -c '
    set -eu
    for d in null urandom tty ptmx pts; do [ -e "/dev/$d" ] || { echo "no /dev/$d"; exit 1; }; done
    for d in kmsg mem sda vda; do [ ! -e "/dev/$d" ] || { echo "host /dev/$d seen"; exit 1; }; done
    echo x >/dev/null
    [ "$(head -c 16 /dev/urandom | wc -c)" -eq 16 ]
    for d in /etc/ntp /var/spool/lock; do
        [ -z "$(ls -A "$d")" ] || { echo "$d not empty"; exit 1; }
        echo private >"$d/mark"
    done
    [ -r /etc/passwd ] || { echo "/etc no longer readable"; exit 1; }
    ln -s pts/0 /dev/gps0
' >"$work/devns.out" 2>&1 || fail "devns: $(cat "$work/devns.out")"
for f in /etc/ntp/mark /var/spool/lock/mark /dev/gps0; do
    [ ! -e "$f" ] || fail "$f made inside devns is seen outside"
done
# --tmp: what /tmp holds stays readable, what is made there stays inside.
echo host >"$work/existing"
mark="/tmp/devns-mark-${work##*/}"
"$devns" --tmp /bin/sh -c '
    set -eu
    [ -x "$QUOR_BUILD/tests/refclock/devns" ] || { echo "build tree not reachable"; exit 1; }
    [ "$(cat "$1/existing")" = host ] || { echo "$1/existing not readable"; exit 1; }
    echo inside >"$1/existing"
    echo private >"$2"
    mkdir "$2.d"
    [ "$(cat "$2")" = private ]
' sh "$work" "$mark" >"$work/devns-tmp.out" 2>&1 || fail "devns --tmp: $(cat "$work/devns-tmp.out")"
[ ! -e "$mark" ] && [ ! -e "$mark.d" ] || fail "a /tmp file made under devns --tmp is seen outside"
[ "$(cat "$work/existing")" = host ] || fail "a change under devns --tmp reached the host's /tmp"
"$devns" --tmp /bin/sh -c '[ ! -e "$1" ]' sh "$mark" || fail "another devns --tmp run saw the file"
QUOR_SANDBOXED= "$devns" true >"$work/refused.out" 2>&1 && fail "devns ran outside the sandbox"
grep -qF "devns: devns runs only inside the sandbox" "$work/refused.out" || fail "refusal not said"

# ---- ptyplay ----
cat >"$work/fixture" <<FX
# a clock that answers a poll
start 2027-01-15T08:00:00Z
at 0.5 send 12:34:56\r\n
expect POLL\r
at 1.5 send \x02ok\x03
pps 2
FX
cat >"$work/player.sh" <<'SH'
set -eu
kit="$1"
work="$2"
mkdir /dev/edges
export QUOR_TEST_PPS_DIR=/dev/edges
SIMCLOCK_OFFSET=$("$kit/ptyplay" --offset "$work/fixture")
export SIMCLOCK_OFFSET SIMCLOCK_STATE="$work/clock"
export LD_PRELOAD="$QUOR_BUILD/tests/simclock/libsimclock.so"
"$kit/ptyplay" -t "$work/transcript" "$work/fixture" /dev/gps0 >"$work/play.out" 2>&1 &
player=$!
i=0
while [ ! -L /dev/gps0 ] && [ "$i" -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
exec 3<>/dev/gps0
line=$(head -c 10 <&3)
[ "$line" = "$(printf '12:34:56\r\n')" ] || { echo "read '$line'"; exit 1; }
printf 'POLL\r' >&3
more=$(head -c 4 <&3)
[ "$more" = "$(printf '\002ok\003')" ] || { echo "read '$more'"; exit 1; }
wait "$player"
# The player's clock read the fixture's time.
date -u +%Y-%m-%dT%H:%M >"$work/date.out"
cat /dev/edges/pts* >"$work/edge.out"
SH
"$devns" /bin/sh "$work/player.sh" "$kit" "$work" >"$work/player.out" 2>&1 ||
    fail "ptyplay round: $(cat "$work/player.out")"
grep -q '^[0-9.]* POLL\\r$' "$work/transcript" || fail "transcript: $(cat "$work/transcript")"
[ "$(cat "$work/date.out")" = "2027-01-15T08:00" ] || fail "clock at $(cat "$work/date.out")"
[ "$(cat "$work/edge.out")" = "0000000001 00000000001800000002 000000000" ] ||
    fail "edge: $(cat "$work/edge.out")"

# An expectation the driver never meets ends the play with status 1.
printf 'start 2027-01-15T08:00:00Z\nexpect NEVER\n' >"$work/silent"
status=0
"$devns" "$kit/ptyplay" -e 1 "$work/silent" /dev/gps1 >"$work/silent.out" 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "unmet expectation: status $status"
grep -qF 'the driver did not write "NEVER" within 1 s' "$work/silent.out" || fail "not said"

# ---- rendered replies, rules, the modem lines, line checks, hang-ups, TCP ----
# One helper plays the driver's part in each play: kit.py MODE.
cat >"$work/kit.py" <<'PY'
import fcntl, os, socket, struct, sys, termios, time, tty

mode = sys.argv[1]
link = "/dev/gps0"

def wait_link():
    for _ in range(100):
        if os.path.islink(link):
            return os.readlink(link)
        time.sleep(0.05)
    sys.exit("no " + link)

def read_n(fd, n, limit=5.0):
    got = b""
    end = time.time() + limit
    while len(got) < n and time.time() < end:
        try:
            chunk = os.read(fd, n - len(got))
        except BlockingIOError:
            time.sleep(0.005)
            continue
        except OSError:
            break
        if not chunk:
            break
        got += chunk
    return got

def open_line():
    fd = os.open(wait_link(), os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    tty.setraw(fd)
    return fd

def bcd(digits):
    if len(digits) % 2:
        digits = "0" + digits
    return bytes(int(digits[i]) << 4 | int(digits[i + 1]) for i in range(0, len(digits), 2))

def clock_text(t):
    ms = int((t % 1) * 1000)
    return time.strftime("%H%M%S", time.gmtime(int(t))) + ".%03d" % ms

if mode == "request":
    # The reply to each POLL carries the moment it left: within 20 ms of
    # when it came, its checksums and BCD right.
    fd = open_line()
    for _ in range(3):
        os.write(fd, b"POLL\r")
        reply = read_n(fd, 28)
        came = time.time()
        text, rest = reply[:19], reply[19:]
        assert len(reply) == 28 and reply.endswith(b"\r\n"), reply
        assert text[:1] == b"T" and rest[:1] == b"*", reply
        x = 0
        for c in text:
            x ^= c
        assert rest[1:3] == b"%02X" % x, (reply, x)
        stamp = time.mktime(time.strptime(text[1:15].decode(), "%Y%m%d%H%M%S")) - time.timezone
        stamp += int(text[16:19]) / 1000
        assert 0 <= came - stamp < 0.020, (came - stamp, reply)
        assert rest[3:6] == bcd(text[9:15].decode()), reply
        assert rest[6] == sum(text) & 0xFF, reply
        time.sleep(0.3)
    print("request ok")
elif mode == "modem":
    # RTS raised: the reply names the moment the shim logged; DSR shows
    # from the fixture's second second on.
    fd = open_line()
    start = time.time()
    fcntl.ioctl(fd, termios.TIOCMBIS, struct.pack("i", termios.TIOCM_RTS))
    reply = read_n(fd, 11)
    logged = open(os.environ["QUOR_MODEM_LOG"]).read().splitlines()[-1]
    assert logged.endswith(" RTS 1 DTR 0"), logged
    assert reply == (clock_text(float(logged.split()[0])) + "\n").encode(), (reply, logged)
    bits = struct.unpack("i", fcntl.ioctl(fd, termios.TIOCMGET, struct.pack("i", 0)))[0]
    assert not bits & termios.TIOCM_DSR, "DSR before its time"
    seen = None
    while time.time() - start < 5:
        bits = struct.unpack("i", fcntl.ioctl(fd, termios.TIOCMGET, struct.pack("i", 0)))[0]
        if bits & termios.TIOCM_DSR:
            seen = time.time()
            break
        time.sleep(0.02)
    assert seen is not None, "no DSR"
    print("modem ok")
elif mode == "line":
    fd = open_line()
    attrs = termios.tcgetattr(fd)
    attrs[4] = attrs[5] = termios.B9600
    termios.tcsetattr(fd, termios.TCSANOW, attrs)
    time.sleep(float(sys.argv[2]))
    print("line set")
elif mode == "hangup":
    first = wait_link()
    fd = open_line()
    assert read_n(fd, 6) == b"first\n"
    assert read_n(fd, 1, 3) == b""  # the master closed: end of file
    os.close(fd)
    for _ in range(100):
        if os.readlink(link) != first:
            break
        time.sleep(0.02)
    assert os.readlink(link) != first, "no new pty"
    fd = open_line()
    assert read_n(fd, 7) == b"second\n"
    print("hangup ok")
elif mode == "tcp":
    host, port = wait_link().rsplit(":", 1)
    got = []
    for _ in range(2):
        for _ in range(100):
            try:
                s = socket.create_connection((host, int(port)))
                break
            except OSError:
                time.sleep(0.05)
        data = b""
        while True:
            chunk = s.recv(100)
            if not chunk:
                break
            data += chunk
        got.append(data)
        s.close()
    assert got == [b"one\n", b"two\n"], got
    print("tcp ok")
PY
cat >"$work/plays.sh" <<'SH'
set -eu
kit="$1"
work="$2"
# play FIXTURE [PTYPLAY OPTION...]: in the background, its pid in $player,
# on a simulated clock of its own at the fixture's start, which the
# helper started after it shares.
play() {
    _fx="$1"
    shift
    SIMCLOCK_OFFSET=$(LD_PRELOAD= "$kit/ptyplay" --offset "$work/$_fx")
    export SIMCLOCK_OFFSET SIMCLOCK_STATE="$work/$_fx.clock"
    "$kit/ptyplay" "$@" "$work/$_fx" /dev/gps0 >"$work/$_fx.out" 2>&1 &
    player=$!
}
sim="$QUOR_BUILD/tests/simclock/libsimclock.so"
export LD_PRELOAD="$sim"

play request -t "$work/request.transcript"
/usr/bin/python3 "$work/kit.py" request
wait "$player" || { echo "request play: $(cat "$work/request.out")"; exit 1; }

mkdir /dev/modem
export QUOR_MODEM_LOG="$work/modem-play.log" QUOR_MODEM_INPUTS=/dev/modem
play modem
LD_PRELOAD="$sim:$kit/libmodemshim.so" /usr/bin/python3 "$work/kit.py" modem
wait "$player" || { echo "modem play: $(cat "$work/modem.out")"; exit 1; }

play line9600
/usr/bin/python3 "$work/kit.py" line 0.5
wait "$player" || { echo "9600: $(cat "$work/line9600.out")"; exit 1; }
play line4800 -e 1
/usr/bin/python3 "$work/kit.py" line 1.5
status=0
wait "$player" || status=$?
[ "$status" -eq 1 ] || { echo "4800 passed: $status"; exit 1; }

play hangup -t "$work/hangup.transcript"
/usr/bin/python3 "$work/kit.py" hangup
wait "$player" || { echo "hangup play: $(cat "$work/hangup.out")"; exit 1; }

play tcp --listen 127.0.0.1:0 -t "$work/tcp.transcript"
/usr/bin/python3 "$work/kit.py" tcp
wait "$player" || { echo "tcp play: $(cat "$work/tcp.out")"; exit 1; }
SH
# The moments rendered come from the simulated clock, which the helper reads too.
cat >"$work/request" <<'FX'
start 2027-01-15T08:00:00Z
on POLL\r send {mark}T{year}{month}{day}{hour}{minute}{second}.{ms}{stop}*{xor:hex}bcd({hour}{minute}{second}){sum:octet}\r\n
at 2 end
FX
cat >"$work/modem" <<'FX'
start 2027-01-15T08:00:00Z
on rts rise send {hour}{minute}{second}.{ms}\n
expect rts
at 1 dsr 1
at 1.5 end
FX
printf 'start 2027-01-15T08:00:00Z\nexpect line 9600 8N1 raw\n' >"$work/line9600"
printf 'start 2027-01-15T08:00:00Z\nexpect line 4800 8N1 raw\n' >"$work/line4800"
cat >"$work/hangup" <<'FX'
start 2027-01-15T08:00:00Z
at 0.5 send first\n
at 1 close
at 1.5 send second\n
at 2 end
FX
cat >"$work/tcp" <<'FX'
start 2027-01-15T08:00:00Z
at 0.5 send one\n
at 1 close
at 2 send two\n
at 2.5 close
at 2.7 send lost\n
at 3 end
FX
"$devns" /bin/sh "$work/plays.sh" "$kit" "$work" >"$work/plays.out" 2>&1 || fail "plays: $(cat "$work/plays.out")"
for ok in "request ok" "modem ok" "line set" "hangup ok" "tcp ok"; do
    grep -qF "$ok" "$work/plays.out" || fail "$ok not said: $(cat "$work/plays.out")"
done
grep -qF "the line is 9600 8N1 raw vmin 1 vtime 0, not 4800 8N1 raw" "$work/line4800.out" ||
    fail "4800: $(cat "$work/line4800.out")"
[ "$(grep -c 'POLL\\r$' "$work/request.transcript")" -eq 3 ] || fail "requests: $(cat "$work/request.transcript")"
grep -q '^[0-9.]* \[close\]$' "$work/hangup.transcript" || fail "hangup: $(cat "$work/hangup.transcript")"
grep -q '^[0-9.]* \[pty /dev/pts/[0-9]*\]$' "$work/hangup.transcript" || fail "no new pty: $(cat "$work/hangup.transcript")"
[ "$(grep -c '\[connect 127\.0\.0\.1:[0-9]*\]$' "$work/tcp.transcript")" -eq 2 ] &&
    [ "$(grep -c '\[close\]$' "$work/tcp.transcript")" -eq 2 ] || fail "tcp: $(cat "$work/tcp.transcript")"
grep -qF "ptyplay: 5 octets dropped" "$work/tcp.out" || fail "no connection, nothing dropped: $(cat "$work/tcp.out")"
status=0
"$kit/ptyplay" --listen 10.1.2.3:4000 "$work/tcp" "$work/nolink" >"$work/refused.out" 2>&1 || status=$?
[ "$status" -eq 2 ] && grep -qF "wants a loopback HOST:PORT, not 10.1.2.3:4000" "$work/refused.out" ||
    fail "--listen off loopback: $status $(cat "$work/refused.out")"

# ---- audioplay ----
# Two seconds of audio through the FIFO: every octet as it was, each block
# of 160 arriving no earlier than its last sample is due, and within 50 ms.
head -c 16000 /dev/urandom >"$work/audio.raw"
cat >"$work/audio.py" <<'PY'
import os, sys, time
fifo, source, played = sys.argv[1:4]
for _ in range(200):
    if os.path.exists(fifo):
        break
    time.sleep(0.01)
fd = os.open(fifo, os.O_RDONLY)
got, arrivals = b"", []
while True:
    chunk = os.read(fd, 4096)
    if not chunk:
        break
    got += chunk
    arrivals.append((time.time(), len(got)))
assert got == open(source, "rb").read(), "changed: %d octets" % len(got)
start = float(open(played).read().split(" from ")[1].split()[0])
late = []
for k in range(len(got) // 160):
    due = start + (160 * k + 159) / 8000
    came = next(t for t, n in arrivals if n >= 160 * (k + 1))
    assert came >= due, ("early", k, came - due)
    late.append(came - due)
assert max(late) < 0.050, ("late", max(late))
print("audio ok, %d blocks, at most %.1f ms late" % (len(late), 1000 * max(late)))
PY
"$devns" /bin/sh -c '
    "$1/audioplay" "$2/audio.raw" /dev/audio0 >"$2/audioplay.out" 2>&1 &
    /usr/bin/python3 "$2/audio.py" /dev/audio0 "$2/audio.raw" "$2/audioplay.out"
    wait $!
' sh "$kit" "$work" >"$work/audio.out" 2>&1 || fail "audioplay: $(cat "$work/audio.out" "$work/audioplay.out")"
grep -q "^audio ok, 100 blocks" "$work/audio.out" || fail "audio: $(cat "$work/audio.out")"
cat "$work/audio.out"
grep -qF "audioplay: 100 blocks written, 0 dropped" "$work/audioplay.out" || fail "$(cat "$work/audioplay.out")"

# ---- the modem-line shim ----
cat >"$work/modem.py" <<'PY'
import fcntl, os, pty, struct, sys, termios
master, slave = pty.openpty()
def bits(req, value=0):
    return struct.unpack("i", fcntl.ioctl(slave, req, struct.pack("i", value)))[0]
try:
    bits(termios.TIOCMBIS, termios.TIOCM_RTS)
except OSError:
    print("refused")
    sys.exit(0)
bits(termios.TIOCMBIS, termios.TIOCM_DTR)
bits(termios.TIOCMBIC, termios.TIOCM_RTS)
bits(termios.TIOCMBIC, termios.TIOCM_RTS)  # no change
print("status", bits(termios.TIOCMGET) & (termios.TIOCM_RTS | termios.TIOCM_DTR | termios.TIOCM_DSR))
PY
[ "$(/usr/bin/python3 "$work/modem.py")" = refused ] || fail "a pty took a modem ioctl by itself"
out=$(QUOR_MODEM_LOG="$work/modem.log" QUOR_MODEM_DSR=1 LD_PRELOAD="$kit/libmodemshim.so" \
    /usr/bin/python3 "$work/modem.py")
[ "$out" = "status 258" ] || fail "shim status: $out" # DTR 0x002 | DSR 0x100
[ "$(wc -l <"$work/modem.log")" -eq 3 ] || fail "modem log: $(cat "$work/modem.log")"
awk 'NR == 1 && !/ RTS 1 DTR 0$/ { bad = 1 } NR == 2 && !/ RTS 1 DTR 1$/ { bad = 1 }
     NR == 3 && !/ RTS 0 DTR 1$/ { bad = 1 } !/^[0-9]+\.[0-9]+ \/dev\/pts\/[0-9]+ / { bad = 1 }
     END { exit bad }' "$work/modem.log" || fail "modem log: $(cat "$work/modem.log")"

# ---- shmwrite ----
unshare --ipc /bin/sh -c '
    set -eu
    "$1/shmwrite" -u 1 -n 1 -i 0.01 >/dev/null
    "$1/shmwrite" -u 2 -m 1 -N -n 2 -i 0.01 >/dev/null
    ipcs -m
' sh "$kit" >"$work/ipcs.out" 2>&1 || fail "shmwrite: $(cat "$work/ipcs.out")"
grep -Eq '^0x4e545031 +[0-9]+ +[a-z0-9]+ +600 +96 ' "$work/ipcs.out" || fail "unit 1: $(cat "$work/ipcs.out")"
grep -Eq '^0x4e545032 +[0-9]+ +[a-z0-9]+ +666 +96 ' "$work/ipcs.out" || fail "unit 2: $(cat "$work/ipcs.out")"

echo "refclock_kit: all checks passed"
