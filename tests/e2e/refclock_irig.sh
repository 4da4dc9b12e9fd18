#!/bin/sh
# The IRIG audio driver on a private /dev under the simulated clock: first
# without /dev/audio (the clock does not start, the error logged), then
# with audiogen's IRIG-B played by audioplay on /dev/audio from the
# simulated clock's time. The first clock writes a clockstats line a frame
# (flag4) with the generated date, and the daemon reaches stratum 1 on it,
# refid IRIG; a second unit is refused the device while the first decodes.
set -eu
if [ -z "${QUOR_DEVNS:-}" ]; then
    QUOR_DEVNS=1 exec "$QUOR_BUILD/tests/refclock/devns" /bin/sh "$0" "$@"
fi
. "$(dirname "$0")/lib/quord_e2e.sh"
. "$(dirname "$0")/lib/refclock_e2e.sh"
log="$work/quord.log"
logs="quord.log quord.out audioplay.out audiogen.err stats/clockstats"
# The simulated clock at 2027-01-15 08:00:00 for every program here.
sim_clock_at 1800000000

# ---- no device ----
no_audio_clock 6

# ---- IRIG-B on /dev/audio ----
clock_conf "server 127.127.6.0 minpoll 4" "fudge 127.127.6.0 flag4 1" "server 127.127.6.1 minpoll 4"
play_audio -d 250
start_daemon "$log" "$work/quord.out" -c "$work/quord.conf" || fail "daemon did not start"
wait_for "$log" "audio_init: /dev/audio Device or resource busy" ||
    fail "the second unit was not refused"

# Error-free frames of the generated date, one a second.
frames() {
    awk '$3 == "127.127.6.0" && $4 == "00" && $5 == "27" && $6 == "015"' \
        "$work/stats/clockstats" 2>/dev/null | wc -l
}
five_frames() { [ "$(frames)" -ge 5 ]; }
wait_until 60 five_frames || fail "fewer than 5 error-free frames"
awk '$3 == "127.127.6.0" && $4 == "00" {
         if (NF != 14 || $7 !~ /^08:0[0-9]:[0-5][0-9]$/ || $14 !~ /^[0-9]+\.[0-9][0-9][0-9][0-9][0-9][0-9]$/) bad = 1
     } END { exit bad }' "$work/stats/clockstats" || fail "a frame line out of format"
wait_until 150 synced_to 49524947 || fail "not synchronized to IRIG: $reply"
grep -q "127\.127\.6\.1" "$work/stats/clockstats" && fail "the refused unit wrote clockstats"
stop_daemon
echo "refclock_irig: all checks passed"
