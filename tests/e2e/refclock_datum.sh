#!/bin/sh
# The Datum Precision Time System on a private /dev: /dev/datum a pty that
# ptyplay plays the clock on, the daemon and the player on one simulated
# clock. Each poll writes the request "//k/mn"; the clock answers with the
# seven BCD octets of the moment it answers, and each answer gives a
# sample within 10 ms. One answer comes with two octets too many: that
# poll gives no sample, and the daemon goes on with the next.
set -eu
if [ -z "${QUOR_DEVNS:-}" ]; then
    QUOR_DEVNS=1 exec "$QUOR_BUILD/tests/refclock/devns" /bin/sh "$0" "$@"
fi
. "$(dirname "$0")/lib/quord_e2e.sh"
. "$(dirname "$0")/lib/refclock_e2e.sh"
log="$work/quord.log"
logs="quord.log quord.out play.out transcript stats/peerstats"
mkdir "$work/stats"
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0"

# Five answers, the third of nine octets.
polls=5
long=3
{
    echo "include datum.tpl"
    echo "start 2027-01-15T08:00:00Z"
    echo "expect line 9600 8N1 raw vmin 0 vtime 30"
    i=1
    while [ "$i" -le "$polls" ]; do
        printf '%s\n' 'expect //k/mn'
        if [ "$i" -eq "$long" ]; then
            printf '%s\n' 'at 0 send {answer}\x00\x00'
        else
            printf '%s\n' 'at 0 send {answer}'
        fi
        i=$((i + 1))
    done
    echo "at 280 end"
} >"$work/fixture"
cat >"$work/quord.conf" <<CONF
server 127.127.17.0 minpoll 4
disable ntp
statsdir $work/stats/
statistics peerstats
filegen peerstats file peerstats type none enable
rlimit memlock 0
CONF

play "$work/fixture" /dev/datum
start_daemon "$log" "$work/quord.out" -c "$work/quord.conf" || fail "daemon did not start"

samples() { awk '$3 == "127.127.17.0" && $5 != "0.000000000"' "$work/stats/peerstats" 2>/dev/null | wc -l; }
requests() { grep -c '//k/mn$' "$work/transcript" 2>/dev/null || true; }
six_requests() { [ "$(requests)" -ge $((polls + 1)) ]; }
wait_until 150 six_requests || fail "$(requests) requests, not $((polls + 1))"

grep -v '//k/mn$' "$work/transcript" >"$work/other" || true
[ ! -s "$work/other" ] || fail "other writes: $(cat "$work/other")"
# The answer of nine octets gave none.
enough() { [ "$(samples)" -ge $((polls - 1)) ]; }
wait_until 10 enough || fail "$(samples) samples for $((polls - 1)) answers"
[ "$(samples)" -eq $((polls - 1)) ] || fail "$(samples) samples for $((polls - 1)) answers"
awk '$3 == "127.127.17.0" && $5 != "0.000000000" { if ($5 < -0.01 || $5 > 0.01) bad = 1 }
     END { exit bad }' "$work/stats/peerstats" || fail "a sample beyond 10 ms"
kill -0 "$pid" 2>/dev/null || fail "the daemon ended"

# The play met its line check and every expectation.
grep -q -e "did not" -e "the line is" "$work/play.out" && fail "play: $(cat "$work/play.out")"

stop_daemon
echo "refclock_datum: all checks passed"
