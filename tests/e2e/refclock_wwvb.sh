#!/bin/sh
# The Spectracom driver on a private /dev: four receivers, the daemon and
# the players on one simulated clock, from 23:59:30. /dev/wwvb0 sends a
# 24-character code (blank leap) each second, /dev/wwvb1 a 22-character
# one, /dev/wwvb2 a 29-character one: each samples at the time of the CR
# before it and the daemon synchronizes, reference "WWVB". /dev/wwvb3 has
# flag4: after the hour wraps it gets bad lines; the driver asks with 'R'
# until 15 of them are in clockstats.
set -eu
if [ -z "${QUOR_DEVNS:-}" ]; then
    QUOR_DEVNS=1 exec "$QUOR_BUILD/tests/refclock/devns" --tmp /bin/sh "$0" "$@"
fi
. "$(dirname "$0")/lib/quord_e2e.sh"
. "$(dirname "$0")/lib/refclock_e2e.sh"
log="$work/quord.log"
logs="quord.log quord.out play0.out play1.out play2.out play3.out transcript3 stats/clockstats"
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0"
query="$QUOR_BUILD/quorquery/quorquery"

for n in 0 1 2 3; do
    {
        echo "include wwvb.tpl"
        echo "start 2027-05-03T23:59:30Z"
        s=1
        while [ "$s" -le 200 ]; do
            case "$n" in
            0) echo "at $s send {code24}" ;;
            1) echo "at $s send {code22}" ;;
            2) echo "at $s send {code29}" ;;
            3) if [ "$s" -ge 60 ]; then echo "at $s send {bad}"; else echo "at $s send {code24}"; fi ;;
            esac
            s=$((s + 1))
        done
    } >"$work/fixture$n"
done
clock_conf "server 127.127.4.0 minpoll 4 prefer" "server 127.127.4.1 minpoll 4" \
    "server 127.127.4.2 minpoll 4" "server 127.127.4.3 minpoll 4" "fudge 127.127.4.3 flag4 1"
for n in 0 1 2 3; do play "$work/fixture$n" "/dev/wwvb$n" "$n"; done
start_daemon "$log" "$work/quord.out" -c "$work/quord.conf" || fail "daemon did not start"

# "WWVB" as eight hex digits.
wait_until 120 synced_to 57575642 || fail "not synchronized to the clock; last reply: ${reply:-none}"

wait_until 30 grep -qE ' 127\.127\.4\.0    [0-9]{2} [0-9]{3} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}  $' \
    "$work/stats/clockstats" || fail "no 24-character code in clockstats"
wait_until 30 grep -qE ' 127\.127\.4\.1    [0-9]{3} [0-9]{2}:[0-9]{2}:[0-9]{2}  TZ=00$' \
    "$work/stats/clockstats" || fail "no 22-character code in clockstats"
wait_until 30 grep -qE ' 127\.127\.4\.2 0003   2027050[34] [0-9]{6}\+0000  $' \
    "$work/stats/clockstats" || fail "no 29-character code in clockstats"

# Each clock's sample near 0: stamped by the CR that came with its code.
for n in 1 2 3; do
    offset=$("$query" -n -c "rv &$n offset" 127.0.0.1 | tr -d '\n' | sed -n 's/.*offset=\([-0-9.]*\).*/\1/p')
    [ -n "$offset" ] || fail "no offset of clock $n"
    awk -v o="$offset" 'BEGIN { exit !(o > -50 && o < 50) }' || fail "offset $offset ms of clock $n is not near 0"
done
cv=$("$query" -n -c "cv &1" 127.0.0.1 | tr -d '\n')
case "$cv" in *'refid=WWVB'*) ;; *) fail "the clock variables lack refid WWVB: $cv" ;; esac

# Monitor mode: 'R' once the hour wrapped, until 15 bad lines are kept
# (a poll may add the last line read as its time code).
monitor_lines() { grep -c ' 127\.127\.4\.3 monitor line$' "$work/stats/clockstats" || true; }
enough_monitor_lines() { [ "$(monitor_lines)" -ge 15 ]; }
wait_until 150 enough_monitor_lines || fail "only $(monitor_lines) monitor lines"
# Then 'T' again.
t_after_r() { case "$(written "$work/transcript3")" in T*RRRRRRRRRRRRRR*T) return 0 ;; esac; return 1; }
wait_until 30 t_after_r || fail "the flag4 clock asked $(written "$work/transcript3")"

stop_daemon
echo "refclock_wwvb: all checks passed"
