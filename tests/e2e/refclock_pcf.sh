#!/bin/sh
# The Conrad parallel-port clock on a private /dev: /dev/pcfclock0 a
# regular file that a writer rewrites in place (never renamed: the driver
# keeps its descriptor) for the current simulated second, as the clock
# shows it in Europe/Berlin: 12:34:56 CEST on 15 July 2024 at the start,
# 8/32 s. The daemon takes it at stratum 1, reference "PCF"; then a record
# whose first octet is 8 is a fault and one of month 13 a bad time.
set -eu
if [ -z "${QUOR_DEVNS:-}" ]; then
    QUOR_DEVNS=1 exec "$QUOR_BUILD/tests/refclock/devns" --tmp /bin/sh "$0" "$@"
fi
. "$(dirname "$0")/lib/quord_e2e.sh"
. "$(dirname "$0")/lib/refclock_e2e.sh"
log="$work/quord.log"
logs="quord.log quord.out stats/clockstats"
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0"
query="$QUOR_BUILD/quorquery/quorquery"
export TZ=Europe/Berlin

echo "start 2024-07-15T10:34:56Z" >"$work/fixture"
SIMCLOCK_OFFSET=$("$QUOR_BUILD/tests/refclock/ptyplay" --offset "$work/fixture")
export SIMCLOCK_OFFSET SIMCLOCK_STATE="$work/clock"
export LD_PRELOAD="$QUOR_BUILD/tests/simclock/libsimclock.so"

# record FIRST MONTH_TENS MONTH_UNITS: the 18 octets of this second.
record() {
    set -- "$1" "$2" "$3" $(date +'%S %M %H %d %y')
    printf "\\$(printf %03o "$1")\\000"
    for f in "$4" "$5" "$6"; do
        printf "\\$(printf %03o "${f#?}")\\$(printf %03o "${f%?}")"
    done
    printf '\001\000'
    printf "\\$(printf %03o "${7#?}")\\$(printf %03o "${7%?}")"
    printf "\\$(printf %03o "$3")\\$(printf %03o "$2")"
    printf "\\$(printf %03o "${8#?}")\\$(printf %03o "${8%?}")"
    printf '\010\000'
}
echo ok >"$work/mode"
writer() {
    while :; do
        case "$(cat "$work/mode")" in
        fault) record 8 0 7 ;;
        month13) record 9 1 3 ;;
        *) record 9 0 7 ;;
        esac | dd of=/dev/pcfclock0 conv=notrunc status=none
        sleep 0.2
    done
}
: >/dev/pcfclock0
record 9 0 7 | dd of=/dev/pcfclock0 conv=notrunc status=none
writer &
writer_pid=$!
cleanup() { kill "$writer_pid" 2>/dev/null || true; }

clock_conf "server 127.127.35.0 minpoll 4"
start_daemon "$log" "$work/quord.out" -c "$work/quord.conf" || fail "daemon did not start"

# "PCF" as eight hex digits.
# Stratum 1 from the clock: the daemon's leap clears later, once its
# clock has settled.
from_clock() {
    reply=$("$QUOR_BUILD/tests/ntpprobe/ntpprobe" 127.0.0.1 123 4) || return 1
    case "$reply" in *" stratum=1 refid=50434600 "*) return 0 ;; esac
    return 1
}
wait_until 100 from_clock || fail "not at stratum 1 from the clock; last reply: ${reply:-none}"
# The first poll, a second after the start: the record of 10:34:56 UTC.
grep -qE ' 127\.127\.35\.0 2024 07 15 12 34 5[67]$' "$work/stats/clockstats" ||
    fail "no local time in clockstats"
cv=$("$query" -n -c "cv &1" 127.0.0.1 | tr -d '\n')
case "$cv" in *'timecode="2024 07 15 12 3'*) ;; *) fail "no time code in the clock variables: $cv" ;; esac
# The daemon set its clock by the record (8/32 s in, 0.1725 s late): the
# clock's offset near 0 then.
offset=$("$query" -n -c "rv &1 offset" 127.0.0.1 | tr -d '\n' | sed -n 's/.*offset=\([-0-9.]*\).*/\1/p')
awk -v o="$offset" 'BEGIN { exit !(o > -200 && o < 200) }' || fail "offset $offset ms is not near 0"

event_seen() { "$query" -n -c "cv &1" 127.0.0.1 | grep -qF "$1"; }
echo fault >"$work/mode"
wait_until 40 event_seen clk_fault || fail "a first octet of 8 was no fault"
echo month13 >"$work/mode"
wait_until 40 event_seen clk_bad_time || fail "month 13 was no bad time"

stop_daemon
echo "refclock_pcf: all checks passed"
