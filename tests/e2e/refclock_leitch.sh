#!/bin/sh
# The Leitch master clock on a private /dev: /dev/leitch0 a pty that
# ptyplay plays a clock on, the daemon and the player on one simulated
# clock. Each poll asks for the date ("D", a carriage return, a zero
# octet); after a good date the driver asks for the time ("T"), and the
# clock's three time lines, rendered at the moment they leave, give a
# sample within a second. A date with month 13 ends its exchange: no "T",
# and the next poll asks for the date again.
set -eu
if [ -z "${QUOR_DEVNS:-}" ]; then
    QUOR_DEVNS=1 exec "$QUOR_BUILD/tests/refclock/devns" /bin/sh "$0" "$@"
fi
. "$(dirname "$0")/lib/quord_e2e.sh"
. "$(dirname "$0")/lib/refclock_e2e.sh"
log="$work/quord.log"
logs="quord.log quord.out play.out transcript stats/peerstats stats/protostats"
mkdir "$work/stats"
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0"

# Five exchanges, the third with a date of month 13.
exchanges=5
bad=3
{
    echo "include leitch.tpl"
    echo "start 2027-01-15T08:00:00Z"
    echo "expect line 300 8N1 canonical"
    i=1
    # printf, not echo: the shell's echo would turn \r into the octet.
    while [ "$i" -le "$exchanges" ]; do
        printf '%s\n' 'expect D\r\x00'
        if [ "$i" -eq "$bad" ]; then
            printf '%s\n' 'at 0 send 271315\r'
        else
            printf '%s\n' 'at 0 send {date}' 'expect T\r\x00' \
                'at 0 send {time}' 'at 0 send {time}' 'at 0 send {time}'
        fi
        i=$((i + 1))
    done
    echo "at 280 end"
} >"$work/fixture"
cat >"$work/quord.conf" <<CONF
server 127.127.13.0 minpoll 4
disable ntp
statsdir $work/stats/
statistics peerstats protostats
filegen peerstats file peerstats type none enable
filegen protostats file protostats type none enable
rlimit memlock 0
CONF

play "$work/fixture" /dev/leitch0
start_daemon "$log" "$work/quord.out" -c "$work/quord.conf" || fail "daemon did not start"

# The peer statistics of the clock: one line per sample taken.
samples() { awk '$3 == "127.127.13.0"' "$work/stats/peerstats" 2>/dev/null | wc -l; }
dates() { grep -c 'D\\r\\x00$' "$work/transcript" 2>/dev/null || true; }
four_samples() { [ "$(samples)" -ge 4 ]; }
six_dates() { [ "$(dates)" -ge 6 ]; }
wait_until 150 four_samples || fail "fewer than four samples: $(samples)"
wait_until 60 six_dates || fail "the poll after the last exchange asked for no date"

# Each request is the letter, a carriage return and a zero octet; a "T"
# only after the good dates.
grep -v -e 'D\\r\\x00$' -e 'T\\r\\x00$' "$work/transcript" >"$work/other" || true
[ ! -s "$work/other" ] || fail "other writes: $(cat "$work/other")"
times=$(grep -c 'T\\r\\x00$' "$work/transcript" || true)
[ "$times" -eq $((exchanges - 1)) ] || fail "$times time requests for $((exchanges - 1)) good dates"
# Whole seconds rendered when the request was read, 15 ms added: within 1 s.
awk '$3 == "127.127.13.0" { if ($5 < -1 || $5 > 1) bad = 1 } END { exit bad }' \
    "$work/stats/peerstats" || fail "a sample beyond a second"
kill -0 "$pid" 2>/dev/null || fail "the daemon ended"
# The driver's own clock variables: its description, stratum and
# identifier from its tables, counters all 0.
cv=$(clock_vars 127.127.13.0)
for want in 'device="Leitch: CSD 5300 Master Clock System Driver"' 'stratum=0,' 'refid=ATOM' \
    'poll=0,' 'noreply=0,'; do
    case "$cv" in *"$want"*) ;; *) fail "clock variables lack $want: $cv" ;; esac
done
[ "$(clock_var 127.127.13.0 refid)" = ATOM ] || fail "peer identifier not ATOM"

# The play met its line check and every expectation.
grep -q -e "did not" -e "the line is" "$work/play.out" && fail "play: $(cat "$work/play.out")"

stop_daemon
echo "refclock_leitch: all checks passed"
