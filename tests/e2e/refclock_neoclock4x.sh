#!/bin/sh
# The NeoClock4X driver on a private /dev, the modem-line shim preloaded
# into the daemon: /dev/neoclock4x-0 a clock that answers 'V' with tag 'A'
# firmware and sends its telegram each whole second, /dev/neoclock4x-1 one
# with tag 'B'. The daemon and the players on one simulated clock. The
# first clock's line is powered (RTS, DTR) before 'V', its firmware is
# logged, clients are answered while it is read, the daemon synchronizes
# to it (stratum 1, "neol") and its clock variables show the last telegram
# in UTC. The second is refused: no sample, its line unpowered.
set -eu
if [ -z "${QUOR_DEVNS:-}" ]; then
    QUOR_DEVNS=1 exec "$QUOR_BUILD/tests/refclock/devns" /bin/sh "$0" "$@"
fi
. "$(dirname "$0")/lib/quord_e2e.sh"
. "$(dirname "$0")/lib/refclock_e2e.sh"
query="$QUOR_BUILD/quorquery/quorquery"
log="$work/quord.log"
logs="quord.log quord.out play*.out transcript* modem.log stats/clockstats"
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0"
export QUOR_MODEM_LOG="$work/modem.log"
: >"$QUOR_MODEM_LOG"

fixture() { # FIRMWARE
    echo "include neoclock4x.tpl"
    echo "start 2027-01-15T08:00:00Z"
    echo "on V send {$1} after 0.5"
    echo "expect line 2400 8N2 canonical"
    s=1
    while [ "$s" -le 280 ]; do
        echo "at $s send {telegram}"
        s=$((s + 1))
    done
}
fixture firmware >"$work/fixture0"
fixture firmware_b >"$work/fixture1"
# The telegrams leave at the second they name: no delay to make up for
# (the default, 0.17 s, would step the clock the player reads too).
clock_conf "server 127.127.44.0 minpoll 4" "server 127.127.44.1 minpoll 4" \
    "fudge 127.127.44.0 time1 0.0" "logconfig =allall"
play "$work/fixture0" /dev/neoclock4x-0 0
play "$work/fixture1" /dev/neoclock4x-1 1
pty0=$(readlink /dev/neoclock4x-0)
pty1=$(readlink /dev/neoclock4x-1)
LD_PRELOAD="$LD_PRELOAD $QUOR_BUILD/tests/refclock/libmodemshim.so" \
    start_daemon "$log" "$work/quord.out" -c "$work/quord.conf" || fail "daemon did not start"

# Served while the firmware is still being read.
"$QUOR_BUILD/tests/ntpprobe/ntpprobe" 127.0.0.1 123 4 >/dev/null || fail "no answer during the query"
grep -qF "receiver setup successful done" "$log" && fail "the query was over before a client was served"

wait_for "$log" "NeoClock4X(0): firmware version: (c) 1999-2027 Linum / NDF:A:* V3.1/R2" 60 ||
    fail "the firmware was not logged"
grep -qF "NeoClock4X(0): using fudgetime1 with 0.00000s from ntp.conf." "$log" ||
    fail "the fudge was not taken"
wait_for "$log" 'NeoClock4X(1): firmware version "B" not supported with this driver version!' 60 ||
    fail "tag B was not refused"

# The line powered before 'V' went out (the transcript counts from the
# fixture's start).
v_at=$(awk '$2 ~ /V/ { print $1; exit }' "$work/transcript0")
[ -n "$v_at" ] || fail "no V in the transcript"
awk -v t="$pty0" -v v="$v_at" '$2 == t && $4 == 1 && $6 == 1 && $1 - 1800000000 <= v { f = 1 }
    END { exit !f }' \
    "$QUOR_MODEM_LOG" || fail "RTS and DTR not up before V: $(cat "$QUOR_MODEM_LOG")"
# The refused clock: unpowered, no sample.
awk -v t="$pty1" '$2 == t && $4 == 0 && $6 == 0 { f = 1 } END { exit !f }' "$QUOR_MODEM_LOG" ||
    fail "the refused clock's line is still powered: $(cat "$QUOR_MODEM_LOG")"

wait_until 150 synced_to 6e656f6c || fail "not synchronized to the clock; last reply: ${reply:-none}"
grep -q ' 127\.127\.44\.1 ' "$work/stats/clockstats" && fail "a sample of the refused clock"

# The clock's variables, in their order; calc_utc in UTC, an hour behind
# the telegrams' local time.
cv=$("$query" -c "cv &1" 127.0.0.1 2>&1) || fail "cv failed: $cv"
names=$(printf '%s\n' "$cv" | tr ',' '\n' | sed -n 's/^ *\([a-z][a-z_ 0-9]*\)=.*/\1/p' |
    grep -E '^(calc_utc|radiosignal|antenna1|antenna2|timesource|quartzstatus|dststatus|firmware|firmwaretag|driver version|serialnumber)$' |
    tr '\n' ',')
[ "$names" = "calc_utc,radiosignal,antenna1,antenna2,timesource,quartzstatus,dststatus,firmware,firmwaretag,driver version,serialnumber," ] ||
    fail "variables out of order: $names in $cv"
last=$(awk '$3 == "127.127.44.0" { t = $4 } END { print t }' "$work/stats/clockstats")
hour=$(printf '%s' "$last" | cut -c19-20)
[ "$hour" = 09 ] || fail "the last telegram $last is not at 09 local"
printf '%s\n' "$cv" | grep -qE 'calc_utc="2027-01-15 08:[0-9][0-9]:[0-9][0-9]\.000"' ||
    fail "calc_utc not an hour behind: $cv"
printf '%s\n' "$cv" | grep -qF 'timesource="radio"' || fail "no timesource: $cv"
printf '%s\n' "$cv" | grep -qF 'serialnumber="123456"' || fail "no serial number: $cv"

stop_daemon
echo "refclock_neoclock4x: all checks passed"
