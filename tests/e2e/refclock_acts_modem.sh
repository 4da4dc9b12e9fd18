#!/bin/sh
# The telephone time service driver dialling through a modem on a private
# /dev, its device /dev/acts0 a pty that ptyplay plays as a Hayes modem,
# the modem-line shim preloaded into the daemon, a private /var/spool/lock.
# The first number is busy; 30 s later the second answers with NIST time
# codes, one a second. The driver takes 20, ends the call at the 21st line
# and delivers once: one clockstats line, the reference identifier NIST.
# DTR rises at the modem's OK, before the number, and drops at the close;
# the lock file (flag2) holds the daemon's pid during the call only.
set -eu
if [ -z "${QUOR_DEVNS:-}" ]; then
    QUOR_DEVNS=1 exec "$QUOR_BUILD/tests/refclock/devns" --spool-lock /bin/sh "$0" "$@"
fi
. "$(dirname "$0")/lib/quord_e2e.sh"
. "$(dirname "$0")/lib/refclock_e2e.sh"
query="$QUOR_BUILD/quorquery/quorquery"
log="$work/quord.log"
logs="quord.log quord.out play.out transcript modem.log stats/clockstats stats/protostats"
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0"
export QUOR_MODEM_LOG="$work/modem.log" QUOR_MODEM_DSR=1
: >"$QUOR_MODEM_LOG"
lock=/var/spool/lock/LCK..cua0

{
    echo "include acts.tpl"
    echo "start 2027-01-15T08:00:00Z"
    printf '%s\n' 'on ATB1&C0&D2E0L1M1Q0V1Y1\r send ATB1&C0&D2E0L1M1Q0V1Y1\r\r\nOK\r\n after 0.1'
    printf '%s\n' 'on 5551234\r send \r\nBUSY\r\n after 1'
    printf '%s\n' 'on 5559999\r send \r\nCONNECT 9600\r\n after 1'
    i=2
    while [ "$i" -le 22 ]; do
        printf '%s\n' "on 5559999\\r send {nist} after $i"
        i=$((i + 1))
    done
    echo "at 280 end"
} >"$work/fixture"
clock_conf "phone 5551234 5559999" "server 127.127.18.0 mode 1 minpoll 6" \
    "fudge 127.127.18.0 flag2 1" "statistics protostats" \
    "filegen protostats file protostats type none enable"
play "$work/fixture" /dev/acts0
pty=$(readlink /dev/acts0)
LD_PRELOAD="$LD_PRELOAD $QUOR_BUILD/tests/refclock/libmodemshim.so" \
    start_daemon "$log" "$work/quord.out" -c "$work/quord.conf" || fail "daemon did not start"


# The lock during the call holds the daemon's pid.
wait_until 60 test -f "$lock" || fail "no lock file during the call"
[ "$(cat "$lock")" = "$pid" ] || fail "the lock holds $(cat "$lock"), not $pid"

delivered() { [ "$(awk '$3 == "127.127.18.0"' "$work/stats/clockstats" 2>/dev/null | wc -l)" -ge 1 ]; }
wait_until 120 delivered || fail "no delivery"
wait_until 5 sh -c "! test -e $lock" || fail "the lock outlived the call"
line=$(awk '$3 == "127.127.18.0"' "$work/stats/clockstats")
[ "$(echo "$line" | wc -l)" -eq 1 ] || fail "more than one clockstats line a call: $line"
case "$line" in *"UTC(NIST) #") ;; *) fail "the clockstats line is no NIST code: $line" ;; esac

# The modem heard the set-up twice, both numbers, and a '#' per code.
w=$(written "$work/transcript")
case "$w" in
'ATB1&C0&D2E0L1M1Q0V1Y1\r5551234\rATB1&C0&D2E0L1M1Q0V1Y1\r5559999\r#####################'*) ;;
*) fail "the driver wrote: $w" ;;
esac
# DTR: up before each number, down at each close.
dtr=$(awk -v t="$pty" '$2 == t { print $6 }' "$QUOR_MODEM_LOG" | tr -d '\n')
case "$dtr" in 1010*) ;; *) fail "DTR on $pty: $dtr" ;; esac
# (the transcript keeps milliseconds, the shim's log microseconds)
first_dial=$(awk '/5551234/ { print $1; exit }' "$work/transcript")
first_up=$(awk -v t="$pty" '$2 == t && $6 == 1 { print $1; exit }' "$QUOR_MODEM_LOG")
awk -v d="$first_dial" -v u="$first_up" 'BEGIN { exit !(u - 1800000000 <= d + 0.001) }' ||
    fail "DTR rose at $first_up, after the number at $first_dial"

# The events of the call.
for text in "SETUP ATB1&C0&D2E0L1M1Q0V1Y1" "DIAL #0 5551234" "BUSY" "DIAL #1 5559999" \
    "CONNECT 9600" "close"; do
    grep -qF "$text" "$work/stats/protostats" || fail "no event \"$text\" in protostats"
done
cv=$("$query" -n -c "cv &1" 127.0.0.1 | tr -d '\n')
case "$cv" in *"refid=NIST"*) ;; *) fail "the clock variables: $cv" ;; esac

stop_daemon
echo "refclock_acts_modem: all checks passed"
