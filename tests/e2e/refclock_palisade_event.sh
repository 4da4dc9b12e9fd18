#!/bin/sh
# The Trimble TSIP driver in event mode on a private /dev, the modem-line
# shim preloaded into the daemon: a Palisade on /dev/palisade0 and a
# Praecis (mode 1) on /dev/palisade1, each a pty that ptyplay plays. Each
# poll raises and drops RTS once; the player answers each rise with a fixed
# 8F-AD packet (its time is not the poll's, so both clocks are noselect),
# which gives a time code in clockstats per poll, 27 characters in the
# mode-6 timecode. The Palisade's periodic 8F-AD packets (event count 0)
# are ignored. The Praecis is asked "SPSTAT" first; its reply goes to
# clockstats and only then comes the pulse.
set -eu
if [ -z "${QUOR_DEVNS:-}" ]; then
    QUOR_DEVNS=1 exec "$QUOR_BUILD/tests/refclock/devns" /bin/sh "$0" "$@"
fi
. "$(dirname "$0")/lib/quord_e2e.sh"
. "$(dirname "$0")/lib/refclock_e2e.sh"
query="$QUOR_BUILD/quorquery/quorquery"
fixtures="/usr/bin/python3 $(dirname "$0")/lib/gps_fixtures.py"
log="$work/quord.log"
logs="quord.log quord.out play*.out transcript* modem.log stats/clockstats"
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0"
export QUOR_MODEM_LOG="$work/modem.log"
: >"$QUOR_MODEM_LOG"

$fixtures palisade 200 >"$work/fixture0"
$fixtures praecis 200 >"$work/fixture1"
clock_conf "server 127.127.29.0 minpoll 4 noselect" "server 127.127.29.1 mode 1 minpoll 4 noselect"
for unit in 0 1; do
    play "$work/fixture$unit" "/dev/palisade$unit" "$unit"
done
pty0=$(readlink /dev/palisade0)
pty1=$(readlink /dev/palisade1)
LD_PRELOAD="$LD_PRELOAD $QUOR_BUILD/tests/refclock/libmodemshim.so" \
    start_daemon "$log" "$work/quord.out" -c "$work/quord.conf" || fail "daemon did not start"
grep -qF "Palisade(1) Praecis mode enabled" "$log" || fail "the Praecis mode not logged"

# The RTS changes of a pty ("1" rise, "0" drop).
rts() { awk -v t="$1" '$2 == t { print $4 }' "$QUOR_MODEM_LOG"; }
answered() {
    [ "$(timecodes 127.127.29.0 | wc -l)" -ge 2 ] && [ "$(timecodes 127.127.29.1 | wc -l)" -ge 2 ]
}
wait_until 120 answered ||
    fail "fewer than two answered polls: $(timecodes 127.127.29.0) / $(timecodes 127.127.29.1)"

# The answers' time, and none of the periodic packets' (event count 0).
for unit in 0 1; do
    timecodes "127.127.29.$unit" | grep -qvx '08:00:00\.000000000' &&
        fail "unit $unit took a time code that is not an answer: $(timecodes "127.127.29.$unit")"
done
# One raise and one drop per poll, in that order.
for pty in "$pty0" "$pty1"; do
    rts "$pty" | tr -d '\n' | grep -qE '^(10)+1?$' || fail "RTS on $pty: $(rts "$pty" | tr -d '\n')"
done
raises=$(rts "$pty0" | grep -c 1)
[ "$raises" -ge "$(timecodes 127.127.29.0 | wc -l)" ] || fail "more answers than pulses on $pty0"

# The Praecis: "SPSTAT" before each pulse, its reply in clockstats before
# the first time code.
grep -qF 'SPSTAT\r\n' "$work/transcript1" || fail "the Praecis was not asked SPSTAT"
grep -qF 'SPSTAT' "$work/transcript0" && fail "the Palisade was asked SPSTAT"
awk '$3 == "127.127.29.1" { if ($4 == "PRAECIS" && !status) status = NR; else if ($4 == "2027" && !code) code = NR }
     END { exit !(status && code && status < code) }' "$work/stats/clockstats" ||
    fail "the Praecis reply is not in clockstats before its first time code"
first_ask=$(awk '/SPSTAT/ { print $1; exit }' "$work/transcript1")
first_pulse=$(awk -v t="$pty1" '$2 == t && $4 == 1 { print $1; exit }' "$QUOR_MODEM_LOG")
awk -v ask="$first_ask" -v pulse="$first_pulse" 'BEGIN { exit !(pulse - 1800000000 >= ask + 0.1) }' ||
    fail "the Praecis was pulsed at $first_pulse before its reply (asked at $first_ask)"

# The mode-6 time code: the whole 27 characters.
assoc=
for id in $("$query" -n -c associations 127.0.0.1 | awk '$2 ~ /^[0-9]+$/ { print $2 }'); do
    case "$("$query" -n -c "readvar $id srcadr" 127.0.0.1)" in
    *"srcadr=127.127.29.0"*) assoc=$id ;;
    esac
done
[ -n "$assoc" ] || fail "no association of 127.127.29.0 listed"
cv=$("$query" -n -c "clockvar $assoc" 127.0.0.1 | tr -d '\n')
case "$cv" in
*'timecode="2027 015 08:00:00.000000000"'*) ;;
*) fail "the clock variables lack the whole time code: $cv" ;;
esac

stop_daemon
echo "refclock_palisade_event: all checks passed"
