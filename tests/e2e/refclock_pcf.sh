#!/bin/sh
# The Conrad parallel-port clock on a private /dev: /dev/pcfclock0 a
# regular file that a writer rewrites in place (never renamed: the driver
# keeps its descriptor) for the current simulated second, as the clock
# shows it in Europe/Berlin: 12:34:56 CEST on 15 July 2024 at the start,
# 8/32 s. The daemon synchronizes to it at stratum 1, reference "PCF", each
# sample the record's moment against the poll's; then a record whose
# first octet is 8 is a fault and one of month 13 a bad time.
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

# The record claims 8/32 s and comes 0.1725 s late, so the first sample is
# off by up to half a second, as far as the daemon's poll is from that
# moment within the second: the daemon steps its clock by it. A known
# frequency (the drift file) lets the next sample synchronize it; without
# one it would wait out the stepout interval (300 s) first.
printf '0.000\n' >"$work/quord.drift"
clock_conf "server 127.127.35.0 minpoll 4" "driftfile $work/quord.drift"
start_daemon "$log" "$work/quord.out" -c "$work/quord.conf" || fail "daemon did not start"

# "PCF" as eight hex digits.
wait_until 100 synced_to 50434600 || fail "not synchronized to the clock; last reply: ${reply:-none}"
# The first poll, a second after the start: the record of 10:34:56 UTC.
grep -qE ' 127\.127\.35\.0 2024 07 15 12 34 5[67]$' "$work/stats/clockstats" ||
    fail "no local time in clockstats"
cv=$("$query" -n -c "cv &1" 127.0.0.1 | tr -d '\n')
case "$cv" in *'timecode="2024 07 15 12 3'*) ;; *) fail "no time code in the clock variables: $cv" ;; esac
# The daemon set its clock by the record (8/32 s in, 0.1725 s late): the
# clock's offset near 0 then.
offset=$("$query" -n -c "rv &1 offset" 127.0.0.1 | tr -d '\n' | sed -n 's/.*offset=\([-0-9.]*\).*/\1/p')
awk -v o="$offset" 'BEGIN { exit !(o > -200 && o < 200) }' || fail "offset $offset ms is not near 0"
# That alone would hold for any fraction (the step takes it up): the
# newest sample is the record's moment (8/32 s past its second, plus
# 0.1725 s) less the moment of the poll, the clock's reference time. A
# record the writer had not renewed yet is a whole second behind.
answer=$("$query" -n -c "rv &1 reftime,filtoffset" 127.0.0.1 | tr -d '\n')
fraction=$(echo "$answer" | sed -n 's/.*reftime=[0-9a-f]*\.\([0-9a-f]\{8\}\) .*/\1/p')
newest=$(echo "$answer" | sed -n 's/.*filtoffset= *\([-0-9.]*\) .*/\1/p')
if [ -z "$fraction" ] || [ -z "$newest" ]; then fail "no reference time or sample: $answer"; fi
awk -v f="$((0x$fraction))" -v o="$newest" 'BEGIN {
    d = o - (250 + 172.5 - f / 4294967296 * 1000)
    d -= 1000 * int(d / 1000 + (d < 0 ? -0.5 : 0.5))
    exit !(d > -5 && d < 5)
}' || fail "the newest sample $newest ms does not take the record 8/32 s into its second, 0.1725 s late: $answer"

event_seen() { "$query" -n -c "cv &1" 127.0.0.1 | grep -qF "$1"; }
echo fault >"$work/mode"
wait_until 40 event_seen clk_fault || fail "a first octet of 8 was no fault"
echo month13 >"$work/mode"
wait_until 40 event_seen clk_bad_time || fail "month 13 was no bad time"

stop_daemon
echo "refclock_pcf: all checks passed"
