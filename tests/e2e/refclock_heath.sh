#!/bin/sh
# The Heath GC-1000 on a private /dev: /dev/heath0 a pty that ptyplay
# plays the clock on, the daemon (with the modem-line shim) and the player
# on one simulated clock. Mode 5 opens the line at 2400 baud (the low two
# bits of the mode). Each poll drops RTS, sends 'T' and raises RTS again;
# the clock answers with the time of the moment it read the 'T', and the
# next poll delivers it: samples within 0.2 s. An answer dated 02/29/25
# is an impossible date: clk_bad_time.
set -eu
if [ -z "${QUOR_DEVNS:-}" ]; then
    QUOR_DEVNS=1 exec "$QUOR_BUILD/tests/refclock/devns" /bin/sh "$0" "$@"
fi
. "$(dirname "$0")/lib/quord_e2e.sh"
. "$(dirname "$0")/lib/refclock_e2e.sh"
log="$work/quord.log"
logs="quord.log quord.out play.out transcript modem.log stats/peerstats stats/protostats"
mkdir "$work/stats"
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0"

# Six answers, the fourth of an impossible date.
polls=6
bad=4
{
    echo "include heath.tpl"
    echo "start 2027-01-15T08:00:00Z"
    echo "expect line 2400 8N1 canonical"
    i=1
    while [ "$i" -le "$polls" ]; do
        printf '%s\n' 'expect T'
        if [ "$i" -eq "$bad" ]; then
            printf '%s\n' 'at 0 send 08:00:00.00    02/29/25\r'
        else
            printf '%s\n' 'at 0 send {code}'
        fi
        i=$((i + 1))
    done
    echo "at 280 end"
} >"$work/fixture"
cat >"$work/quord.conf" <<CONF
server 127.127.19.0 minpoll 4 mode 5
disable ntp
statsdir $work/stats/
statistics peerstats protostats
filegen peerstats file peerstats type none enable
filegen protostats file protostats type none enable
rlimit memlock 0
CONF

play "$work/fixture" /dev/heath0
export QUOR_MODEM_LOG="$work/modem.log"
LD_PRELOAD="$LD_PRELOAD:$QUOR_BUILD/tests/refclock/libmodemshim.so" \
    start_daemon "$log" "$work/quord.out" -c "$work/quord.conf" || fail "daemon did not start"

requests() { grep -c ' T$' "$work/transcript" 2>/dev/null || true; }
all_polls() { [ "$(requests)" -ge $((polls + 1)) ]; }
wait_until 150 all_polls || fail "$(requests) polls, not $((polls + 1))"

# RTS goes down and up again around each 'T'; it starts down, so the
# first poll changes it only once.
awk '{ print $4, $3 }' "$work/modem.log" >"$work/rts"
[ "$(head -n 1 "$work/rts")" = "1 RTS" ] || fail "RTS did not rise first: $(head -n 3 "$work/rts")"
awk 'NR > 1 && $1 == prev { bad = 1 } { prev = $1 } END { exit bad }' "$work/rts" ||
    fail "RTS changes do not alternate"
rises=$(grep -c '^1 ' "$work/rts")
[ "$rises" -ge "$(requests)" ] || fail "$rises rises of RTS for $(requests) polls"

# The last answer is delivered by the poll that asked for the next.
samples() { awk '$3 == "127.127.19.0" && $5 != "0.000000000"' "$work/stats/peerstats" | wc -l; }
all_samples() { [ "$(samples)" -ge $((polls - 1)) ]; }
wait_until 10 all_samples || fail "$(samples) samples for $((polls - 1)) good answers"
[ "$(samples)" -eq $((polls - 1)) ] || fail "$(samples) samples for $((polls - 1)) good answers"
awk '$3 == "127.127.19.0" && $5 != "0.000000000" { if ($5 < -0.2 || $5 > 0.2) bad = 1 }
     END { exit bad }' "$work/stats/peerstats" || fail "a sample beyond 0.2 s"
grep -q 'WWV_HEATH(0) .* clk_bad_time$' "$work/stats/protostats" || fail "02/29/25 not a bad time"

# The play met its line check and every expectation.
grep -q -e "did not" -e "the line is" "$work/play.out" && fail "play: $(cat "$work/play.out")"

stop_daemon
echo "refclock_heath: all checks passed"
