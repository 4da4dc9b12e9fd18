#!/bin/sh
# The WWV/WWVH audio driver with an ICOM receiver, on a private /dev under
# the simulated clock, audiogen's noise played by audioplay on /dev/audio
# and ptyplay as the radio on /dev/icom: without /dev/icom the clock runs
# and no "icom:" line comes; mode 1 writes 12-octet frames at 9600 baud,
# mode 132 radio 4's 11-octet frames at 1200 baud; mode 4 tunes 15 MHz at
# the start ("icom: autotune enabled") and, hearing no station, 20 MHz and
# then 2.5 MHz at the next two minute boundaries.
set -eu
if [ -z "${QUOR_DEVNS:-}" ]; then
    QUOR_DEVNS=1 exec "$QUOR_BUILD/tests/refclock/devns" /bin/sh "$0" "$@"
fi
. "$(dirname "$0")/lib/quord_e2e.sh"
. "$(dirname "$0")/lib/refclock_e2e.sh"
logs="*.log quord*.out audioplay.out play*.out transcript*"
# The simulated clock at 2027-01-15 08:00:00 for every program here.
sim_clock_at 1800000000
# noise: white noise only on /dev/audio, for as long as a run lasts.
noise() { play_audio -a 0 -n 400 -d 200; }
# radio TAG LINE FRAME: a fixture that waits for the line's settings and
# the frame; its play on /dev/icom.
radio() {
    {
        echo "start 2027-01-15T08:00:00Z"
        echo "expect line $2 8N1 raw"
        echo "expect $3"
        echo "at 200 end"
    } >"$work/radio$1.fixture"
    play "$work/radio$1.fixture" /dev/icom "$1"
}
# run TAG MODE: the daemon with one type-36 clock in that mode.
run() {
    clock_conf "server 127.127.36.0 mode $2 minpoll 4"
    start_daemon "$work/quord$1.log" "$work/quord$1.out" -c "$work/quord.conf" ||
        fail "daemon did not start"
}
# end_run: the daemon, the players and the links gone for the next run.
end_run() {
    stop_daemon
    cleanup
    players=
    rm -f /dev/audio /dev/icom "$work/audioplay.out"
}
# The frames as the transcripts show them (a printable octet as itself).
short15='\xff\xfe\xfe\x04\xe0\x05\x00\x00\x00\x15\xfd'
short20='\xff\xfe\xfe\x04\xe0\x05\x00\x00\x00 \xfd'
short2_5='\xff\xfe\xfe\x04\xe0\x05\x00\x00P\x02\xfd'
long15='\xff\xfe\xfe\x01\xe0\x05\x00\x00\x00\x15\x00\xfd'
# first_frame TAG FRAME: the run's transcript opens with FRAME, and its
# player found the line as it expected.
first_frame() {
    printf '%s' "$2" >"$work/want$1"
    wait_until 10 writes_first "$work/transcript$1" "$work/want$1" ||
        fail "run $1 wrote $(written "$work/transcript$1")"
    ! grep -qE "did not write|the line is" "$work/play$1.out" || fail "$(cat "$work/play$1.out")"
}
# speed TAG BAUD: the radio's line runs at BAUD (the player's own check
# reads it too, but says so only when it fails).
speed() {
    _s_have=$(stty -F /dev/icom speed) || fail "stty: /dev/icom"
    [ "$_s_have" = "$2" ] || fail "run $1: the line at $_s_have baud, not $2"
}

# ---- no radio ----
noise
run 0 4
wait_for "$work/audioplay.out" "audioplay: /dev/audio from" || fail "the clock did not read the audio"
[ -n "$(clock_assoc 127.127.36.0)" ] || fail "no clock association"
sleep 2
grep -q "icom:" "$work/quord0.log" && fail "an icom line without /dev/icom"
end_run

# ---- mode 1: long frames at 9600 baud ----
noise
radio 1 9600 "$long15"
run 1 1
wait_for "$work/quord1.log" "icom: autotune enabled" || fail "no autotune line (mode 1)"
first_frame 1 "$long15"
speed 1 9600
end_run

# ---- mode 132: radio 4 at 1200 baud ----
noise
radio 2 1200 "$short15"
run 2 132
wait_for "$work/quord2.log" "icom: autotune enabled" || fail "no autotune line (mode 132)"
first_frame 2 "$short15"
speed 2 1200
end_run

# ---- mode 4: noise only, the channel search moves on each minute ----
noise
radio 3 9600 "$short15"
run 3 4
wait_for "$work/quord3.log" "icom: autotune enabled" || fail "no autotune line (mode 4)"
first_frame 3 "$short15"
# The seconds (since the fixture's start) at which the transcript shows FRAME.
frame_at() { grep -F -- "$1" "$work/transcript3" | awk 'NR == 1 { print $1 }'; }
tuned() { [ -n "$(frame_at "$1")" ]; }
wait_until 90 tuned "$short20" || fail "no 20 MHz frame: $(written "$work/transcript3")"
wait_until 75 tuned "$short2_5" || fail "no 2.5 MHz frame: $(written "$work/transcript3")"
awk -v a="$(frame_at "$short15")" -v b="$(frame_at "$short20")" -v c="$(frame_at "$short2_5")" \
    'BEGIN { exit !(b - a > 55 && b - a < 65 && c - b > 58 && c - b < 62) }' ||
    fail "frames at $(frame_at "$short15") $(frame_at "$short20") $(frame_at "$short2_5") s, not a minute apart"
end_run
echo "refclock_wwv_radio: all checks passed"
