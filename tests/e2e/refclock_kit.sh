#!/bin/sh
# The driver test kit's tools: devns (a private /dev with null, urandom,
# tty and a pty instance of its own, and private /etc/ntp and
# /var/spool/lock on request, none of it reaching the host), ptyplay (plays
# a fixture on a pty at the fixture's times on the simulated clock, awaits
# the driver's writes, keeps a transcript, writes PPS edges), the modem-line
# shim (answers the modem ioctls ptys refuse and logs RTS and DTR) and
# shmwrite (makes the segments as the daemon would).
set -eu
. "$(dirname "$0")/lib/quord_e2e.sh"
kit="$QUOR_BUILD/tests/refclock"
devns="$kit/devns"
logs="*.out transcript modem.log"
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
