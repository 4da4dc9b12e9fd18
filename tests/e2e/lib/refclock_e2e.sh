# Shared checks of the reference-clock e2e scripts, sourced after
# quord_e2e.sh:
#     . "$(dirname "$0")/lib/refclock_e2e.sh"

# written TRANSCRIPT: all the driver wrote, escaped as ptyplay's
# transcript shows it, on one line.
written() { sed 's/^[0-9.]* //' "$1" 2>/dev/null | tr -d '\n'; }
# writes_first TRANSCRIPT FILE: the driver's first octets are those FILE
# holds, escaped the same way (for wait_until).
writes_first() { case "$(written "$1")" in "$(cat "$2")"*) return 0 ;; esac; return 1; }
# synced_to REFID: the daemon answers synchronized at stratum 1 with the
# reference identifier REFID (eight hex digits); the last reply in $reply
# (for wait_until).
synced_to() {
    reply=$("$QUOR_BUILD/tests/ntpprobe/ntpprobe" 127.0.0.1 123 4) || return 1
    case "$reply" in *"leap=0 "*" stratum=1 refid=$1 "*) return 0 ;; esac
    return 1
}
# timecodes ADDRESS: the times of day of the clock's time codes in
# clockstats ("YYYY DDD HH:MM:SS.NNNNNNNNN", 2027 day 15).
timecodes() {
    awk -v a="$1" '$3 == a && $4 == "2027" && $5 == "015" { print $6 }' \
        "$work/stats/clockstats" 2>/dev/null
}
# clock_conf LINE...: $work/quord.conf of those lines, the clockstats file
# in $work/stats/.
clock_conf() {
    mkdir -p "$work/stats"
    {
        for _cc_line in "$@"; do echo "$_cc_line"; done
        echo "statsdir $work/stats/"
        echo "statistics clockstats"
        echo "filegen clockstats file clockstats type none enable"
        echo "rlimit memlock 0"
    } >"$work/quord.conf"
}
# play FIXTURE LINK [TAG]: ptyplay plays FIXTURE on a pty linked at LINK,
# its transcript in $work/transcriptTAG and its output in $work/playTAG.out;
# the first play puts this shell on the simulated clock at that fixture's
# start, for the daemon started after it. The players end with the script.
players=
cleanup() { for _c_player in $players; do kill "$_c_player" 2>/dev/null || true; done; }
play() {
    if [ -z "${SIMCLOCK_STATE:-}" ]; then
        SIMCLOCK_OFFSET=$("$QUOR_BUILD/tests/refclock/ptyplay" --offset "$1")
        export SIMCLOCK_OFFSET SIMCLOCK_STATE="$work/clock"
        export LD_PRELOAD="$QUOR_BUILD/tests/simclock/libsimclock.so"
    fi
    "$QUOR_BUILD/tests/refclock/ptyplay" -t "$work/transcript${3:-}" "$1" "$2" \
        >"$work/play${3:-}.out" 2>&1 &
    players="$players $!"
    wait_until 10 test -L "$2" || fail "ptyplay made no $2"
}
# clock_assoc ADDRESS: the association id of the clock at ADDRESS
# (127.127.t.u), empty when there is none.
clock_assoc() {
    _ca_query="$QUOR_BUILD/quorquery/quorquery"
    for _ca_id in $("$_ca_query" -n -c associations 127.0.0.1 | awk '$2 ~ /^[0-9]+$/ { print $2 }'); do
        case "$("$_ca_query" -n -c "readvar $_ca_id srcadr" 127.0.0.1)" in
        *"srcadr=$1"*) echo "$_ca_id" && return 0 ;;
        esac
    done
}
# clock_var ADDRESS NAME: the value of peer variable NAME of the clock.
clock_var() {
    _cv_id=$(clock_assoc "$1")
    [ -n "$_cv_id" ] || return 0
    "$QUOR_BUILD/quorquery/quorquery" -n -c "readvar $_cv_id $2" 127.0.0.1 | tr -d '\n' |
        sed "s/^.*$2=//; s/,.*$//"
}
# clock_vars ADDRESS: the clock variables of the clock, on one line.
clock_vars() {
    _cv_id=$(clock_assoc "$1")
    [ -n "$_cv_id" ] || return 0
    "$QUOR_BUILD/quorquery/quorquery" -n -c "clockvar $_cv_id" 127.0.0.1 | tr -d '\n'
}
# no_audio_clock TYPE: the daemon with clock 127.127.TYPE.0 and no
# /dev/audio: the clock does not start, audio_init's error is logged and no
# /dev/audio is made. The daemon is stopped again.
no_audio_clock() {
    clock_conf "server 127.127.$1.0 minpoll 4"
    start_daemon "$work/nodev.log" "$work/quord.out" -c "$work/quord.conf" ||
        fail "daemon did not start"
    wait_for "$work/nodev.log" "audio_init: /dev/audio No such file or directory" ||
        fail "no audio_init error: $(cat "$work/nodev.log")"
    [ ! -e /dev/audio ] || fail "/dev/audio was created"
    stop_daemon
}
# play_audio AUDIOGEN-ARGUMENT...: audiogen's signal played by audioplay
# on /dev/audio, starting when its reader comes (audioplay's lines in
# $work/audioplay.out, audiogen's errors in $work/audiogen.err). The player
# ends with the script.
play_audio() {
    "$QUOR_BUILD/tests/refclock/audiogen" "$@" -w "$work/audioplay.out" 2>"$work/audiogen.err" |
        "$QUOR_BUILD/tests/refclock/audioplay" - /dev/audio >"$work/audioplay.out" 2>&1 &
    players="$players $!"
    wait_until 10 test -p /dev/audio || fail "audioplay made no /dev/audio"
}
# sim_clock_at UNIXTIME: every program started from here on runs on the
# simulated clock, which reads UNIXTIME now (the sanitizer's check of the
# link order, which the preloaded clock upsets, off).
sim_clock_at() {
    export ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0"
    SIMCLOCK_OFFSET=$(($1 - $(date +%s)))
    export SIMCLOCK_OFFSET SIMCLOCK_STATE="$work/clock"
    export LD_PRELOAD="$QUOR_BUILD/tests/simclock/libsimclock.so"
}
