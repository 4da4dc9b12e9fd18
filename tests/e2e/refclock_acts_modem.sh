#!/bin/sh
# The telephone time service driver dialling through a modem on a private
# /dev: /dev/acts0 is fakemodem's pty, the modem-line shim is preloaded
# into the daemon, /var/spool/lock is private. The first number is busy;
# 30 s later the second answers with NIST codes, one a second. The driver
# sets the modem up for each call, takes 20 codes, ends the call at the
# 21st line and delivers once: one clockstats line, the reference
# identifier NIST. DTR rises at the modem's OK, before the number, and
# drops at the close, which hangs the modem up; the lock file (flag2)
# holds the daemon's pid during the call only.
set -eu
if [ -z "${QUOR_DEVNS:-}" ]; then
    QUOR_DEVNS=1 exec "$QUOR_BUILD/tests/refclock/devns" --spool-lock /bin/sh "$0" "$@"
fi
. "$(dirname "$0")/lib/quord_e2e.sh"
. "$(dirname "$0")/lib/refclock_e2e.sh"
query="$QUOR_BUILD/quorquery/quorquery"
log="$work/quord.log"
logs="quord.log quord.out fakemodem.out modem.log shim.log stats/clockstats stats/protostats"
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0"
export QUOR_MODEM_LOG="$work/shim.log" QUOR_MODEM_DSR=1
: >"$QUOR_MODEM_LOG"
lock=/var/spool/lock/LCK..cua0
setup='ATB1&C0&D2E0L1M1Q0V1Y1'

fake_modem 5551234=busy 5559999=nist /dev/acts0
pty=$(readlink /dev/acts0)
clock_conf "phone 5551234 5559999" "server 127.127.18.0 mode 1 minpoll 6" \
    "fudge 127.127.18.0 flag2 1" "statistics protostats" \
    "filegen protostats file protostats type none enable"
LD_PRELOAD="$LD_PRELOAD $QUOR_BUILD/tests/refclock/libmodemshim.so" \
    start_daemon "$log" "$work/quord.out" -c "$work/quord.conf" || fail "daemon did not start"

# The lock during the call holds the daemon's pid.
locked_by_daemon() { [ "$(cat "$lock" 2>/dev/null)" = "$pid" ]; }
wait_until 60 locked_by_daemon || fail "no lock file of the daemon's during the call: $(cat "$lock" 2>&1)"

delivered() { [ "$(awk '$3 == "127.127.18.0"' "$work/stats/clockstats" 2>/dev/null | wc -l)" -ge 1 ]; }
wait_until 120 delivered || fail "no delivery"
wait_until 5 not test -e "$lock" || fail "the lock outlived the call"
line=$(awk '$3 == "127.127.18.0"' "$work/stats/clockstats")
[ "$(echo "$line" | wc -l)" -eq 1 ] || fail "more than one clockstats line a call: $line"
case "$line" in *"UTC(NIST) #") ;; *) fail "the clockstats line is no NIST code: $line" ;; esac
wait_for "$work/modem.log" "[hang up]" 5 || fail "the modem was not hung up"

# The modem read the set-up for each call, both numbers, and a '#' for
# each code it sent: 21, the last ending the call.
codes=$(grep -c '^[0-9.]* \[code [0-9]*\]$' "$work/modem.log")
[ "$codes" -eq 21 ] || fail "the modem sent $codes codes, not 21"
hashes=$(printf '%21s' '' | tr ' ' '#')
w=$(heard "$work/modem.log")
[ "$w" = "$setup\\r5551234\\r$setup\\r5559999\\r$hashes" ] || fail "the driver wrote: $w"
grep -q '^[0-9.]* \[dial 5551234: busy\]$' "$work/modem.log" || fail "the first number was not busy"
grep -q '^[0-9.]* \[dial 5559999: connect\]$' "$work/modem.log" || fail "the second did not connect"

# DTR on the modem's pty: up before each number, down at each close, the
# last after the 21st code.
dtr=$(awk -v t="$pty" '$2 == t { print $6 }' "$QUOR_MODEM_LOG" | tr -d '\n')
[ "$dtr" = 1010 ] || fail "DTR on $pty: $dtr"
for n in 1 2; do
    up=$(awk -v t="$pty" -v n="$n" '$2 == t && $6 == 1 && ++k == n { print $1 }' "$QUOR_MODEM_LOG")
    number=$(awk -v n="$n" '$2 ~ /^555/ && ++k == n { print $1 }' "$work/modem.log")
    awk -v u="$up" -v d="$number" 'BEGIN { exit !(u < d) }' ||
        fail "DTR rose at $up, not before number $n at $number"
done
# The redial 30 s after the busy call's close.
closed=$(awk -v t="$pty" '$2 == t && $6 == 0 { print $1; exit }' "$QUOR_MODEM_LOG")
again=$(awk '$2 ~ /^AT/ && ++k == 2 { print $1 }' "$work/modem.log")
awk -v c="$closed" -v a="$again" 'BEGIN { exit !(a - c > 29 && a - c < 31) }' ||
    fail "the busy call closed at $closed, the next set-up came at $again"
down=$(awk -v t="$pty" '$2 == t && $6 == 0 { d = $1 } END { print d }' "$QUOR_MODEM_LOG")
last=$(awk '$2 == "[code" && $3 == "21]" { print $1 }' "$work/modem.log")
awk -v d="$down" -v c="$last" 'BEGIN { exit !(d > c && d < c + 1) }' ||
    fail "DTR dropped at $down, not after the 21st code at $last"

# The events of the calls.
for text in "SETUP $setup" "DIAL #0 5551234" "BUSY" "DIAL #1 5559999" "CONNECT 9600" "close"; do
    grep -qF "$text" "$work/stats/protostats" || fail "no event \"$text\" in protostats"
done
cv=$("$query" -n -c "cv &1" 127.0.0.1 | tr -d '\n')
case "$cv" in *"refid=NIST"*) ;; *) fail "the clock variables: $cv" ;; esac

stop_daemon
echo "refclock_acts_modem: all checks passed"
