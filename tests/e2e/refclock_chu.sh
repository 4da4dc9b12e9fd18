#!/bin/sh
# The CHU driver on a private /dev under the simulated clock, from
# 2024-07-15 12:34:20 (day 197). First without /dev/audio: mode 1 tunes
# the ICOM radio on /dev/icom (its first frame 3.331 MHz for radio 1,
# "icom: autotune enabled") and the modem on /dev/chu0 plays a minute of
# bursts from second 31, each burst's first octet 176.8 ms after its
# second. After the minute clockstats holds its time code, peerstats an
# offset near 0 and the clock's refid is CHU0. Then the same minute from
# audiogen on /dev/audio: unit 0 decodes the audio to the same date and
# time, unit 1 is refused the audio device and reads /dev/chu1 instead.
set -eu
if [ -z "${QUOR_DEVNS:-}" ]; then
    QUOR_DEVNS=1 exec "$QUOR_BUILD/tests/refclock/devns" /bin/sh "$0" "$@"
fi
. "$(dirname "$0")/lib/quord_e2e.sh"
. "$(dirname "$0")/lib/refclock_e2e.sh"
kit="$QUOR_BUILD/tests/refclock"
query="$QUOR_BUILD/quorquery/quorquery"
log="$work/quord.log"
logs="quord.log quord.log.2 quord.out play0.out play1.out playicom.out transcripticom audioplay.out audiogen.err stats/clockstats stats/peerstats"
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0"
start=1721046860 # 2024-07-15 12:34:20 UTC
code=" 0 2024 197 12:34:39  a +3 "

"$kit/audiogen" -F -L 0.1768 -s "$start" -d 200 >"$work/modem" || fail "audiogen wrote no fixture"
printf 'start 2024-07-15T12:34:20Z\nat 200 end\n' >"$work/radio"
stats="statistics peerstats
filegen peerstats file peerstats type none enable"

# ---- the modem and the radio ----
clock_conf "server 127.127.7.0 mode 1 minpoll 4" "$stats"
play "$work/modem" /dev/chu0 0
play "$work/radio" /dev/icom icom
start_daemon "$log" "$work/quord.out" -c "$work/quord.conf" || fail "daemon did not start"
wait_for "$log" "icom: autotune enabled" || fail "no autotune"
printf '%s' '\xff\xfe\xfe\x01\xe0\x05\x00\x103\x03\x00\xfd' >"$work/frame"
wait_until 5 writes_first "$work/transcripticom" "$work/frame" ||
    fail "the first frame is not 3.331 MHz for radio 1: $(written "$work/transcripticom")"
minute() { grep -qF "127.127.7.0 $code" "$work/stats/clockstats" 2>/dev/null; }
wait_until 90 minute || fail "no time code of the minute"
# A sample of the clock, not the empty stages of a poll without one.
awk '$3 == "127.127.7.0" && $7 < 15 { near = ($5 < 0 ? -$5 : $5) < 0.02 } END { exit !near }' \
    "$work/stats/peerstats" || fail "no peer statistics with an offset near 0"
id=$(clock_assoc 127.127.7.0)
"$query" -n -c "rv $id refid" 127.0.0.1 | grep -q 'refid=CHU0' ||
    fail "refid not CHU0: $("$query" -n -c "rv $id refid" 127.0.0.1)"
stop_daemon
cleanup
players=

# ---- the audio input, and a second unit on the modem beside it ----
# The host's clock against the fixture's start again: a fresh simulated
# clock at 12:34:20.
SIMCLOCK_OFFSET=$(env -u LD_PRELOAD -u SIMCLOCK_STATE "$kit/ptyplay" --offset "$work/modem")
export SIMCLOCK_OFFSET SIMCLOCK_STATE="$work/clock2"
rm -f /dev/chu0 /dev/icom "$work/stats/clockstats"
clock_conf "server 127.127.7.0 minpoll 4" "server 127.127.7.1 minpoll 4"
"$kit/audiogen" -C -d 200 -w "$work/audioplay.out" 2>"$work/audiogen.err" |
    "$kit/audioplay" - /dev/audio >"$work/audioplay.out" 2>&1 &
players="$!"
wait_until 10 test -p /dev/audio || fail "audioplay made no /dev/audio"
play "$work/modem" /dev/chu1 1
start_daemon "$log.2" "$work/quord.out" -c "$work/quord.conf" || fail "daemon did not start"
wait_for "$log.2" "audio_init: /dev/audio Device or resource busy" ||
    fail "the second unit was not refused the audio device"
both() {
    grep -qF "127.127.7.0 $code" "$work/stats/clockstats" 2>/dev/null &&
        grep -qF "127.127.7.1 $code" "$work/stats/clockstats"
}
wait_until 90 both || fail "not both units gave the minute's time code"
stop_daemon
echo "refclock_chu: all checks passed"
