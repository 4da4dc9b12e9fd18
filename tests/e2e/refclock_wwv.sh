#!/bin/sh
# The WWV/WWVH audio driver on a private /dev under the simulated clock:
# first without /dev/audio (the clock does not start, the error logged),
# then with audiogen's WWV ticks and minute pulses played by audioplay on
# /dev/audio. With flag4 the first clock writes a "wwv8" line for each
# station record at each minute's end (WWV's reach 0001, then 0003, its
# metric as its sync_max and count give it) and "wwv1" lines between
# them; its refid reads WV2 over mode 6; a second unit is refused the
# device.
set -eu
if [ -z "${QUOR_DEVNS:-}" ]; then
    QUOR_DEVNS=1 exec "$QUOR_BUILD/tests/refclock/devns" /bin/sh "$0" "$@"
fi
. "$(dirname "$0")/lib/quord_e2e.sh"
. "$(dirname "$0")/lib/refclock_e2e.sh"
log="$work/quord.log"
logs="quord.log quord.out audioplay.out audiogen.err stats/clockstats"
# The simulated clock at 2027-01-15 08:00:30: the driver's minutes begin
# when it first reads, so a start within a minute pulse would cut the
# first pulse at the driver's first minute boundary and move its peak.
sim_clock_at 1800000030

# ---- no device ----
no_audio_clock 36

# ---- WWV on /dev/audio ----
clock_conf "server 127.127.36.0 minpoll 4" "fudge 127.127.36.0 flag4 1" "server 127.127.36.1 minpoll 4"
play_audio -W 16000 -d 200
start_daemon "$log" "$work/quord.out" -c "$work/quord.conf" || fail "daemon did not start"
wait_for "$log" "audio_init: /dev/audio Device or resource busy" ||
    fail "the second unit was not refused"

# The WWV record's minute lines: day, second, address, wwv8, status, gain,
# refid, reach, metric, sync_max/snr, position, move.
minutes() {
    awk '$3 == "127.127.36.0" && $4 == "wwv8" && $7 == "WV2"' "$work/stats/clockstats" 2>/dev/null
}
two_minutes() { [ "$(minutes | wc -l)" -ge 2 ]; }
wait_until 170 two_minutes || fail "fewer than two minute lines: $(minutes)"
minutes | awk 'NR <= 2 {
        want = NR == 1 ? "0001" : "0003"
        if ($8 != want) { print "reach " $8 " at minute " NR; bad = 1 }
        split($10, m, "/")
        s = m[1] > 5999 ? 5999 : m[1]
        metric = (NR * 6000 + s) / 420
        if ($9 - metric > 1 || metric - $9 > 1) { print "metric " $9 " not " metric; bad = 1 }
        if (NF != 12) { print "fields: " $0; bad = 1 }
    } END { exit bad }' || fail "minute lines: $(minutes)"
# Second-sync lines between the two minutes.
first=$(minutes | awk 'NR == 1 { print $2 }')
second=$(minutes | awk 'NR == 2 { print $2 }')
between=$(awk -v a="$first" -v b="$second" \
    '$3 == "127.127.36.0" && $4 == "wwv1" && $2 > a && $2 < b && NF == 13' \
    "$work/stats/clockstats" | wc -l)
[ "$between" -ge 10 ] || fail "only $between wwv1 lines between the minutes"
refid=$(clock_var 127.127.36.0 refid)
[ "$refid" = "WV2" ] || fail "refid $refid, not WV2"
grep -q "127\.127\.36\.1" "$work/stats/clockstats" && fail "the refused unit wrote clockstats"
stop_daemon
echo "refclock_wwv: all checks passed"
