# What the NMEA driver's e2e scripts share, sourced after quord_e2e.sh
# inside devns:
#     . "$(dirname "$0")/lib/nmea_e2e.sh"
# ptyplay and ntpprobe, the daemon's log and stats folder, players ended
# at exit, nmea_config, on_fixture_clock, play, gps_synced and counters.
# shellcheck disable=SC2034 # used by the scripts that source this
ptyplay="$QUOR_BUILD/tests/refclock/ptyplay"
probe="$QUOR_BUILD/tests/ntpprobe/ntpprobe"
log="$work/quord.log"
logs="quord.log quord.out *.out transcript* stats/clockstats stats/protostats"
mkdir "$work/stats"
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0"
players=
cleanup() { for _p in $players; do kill "$_p" 2>/dev/null || true; done; }
# nmea_config LINE...: quord.conf with the LINEs, writing clockstats and
# protostats to $work/stats.
nmea_config() {
    {
        for _nc_line in "$@"; do echo "$_nc_line"; done
        echo "statsdir $work/stats/"
        echo "statistics clockstats protostats"
        echo "filegen clockstats file clockstats type none enable"
        echo "filegen protostats file protostats type none enable"
        echo "rlimit memlock 0"
    } >"$work/quord.conf"
}
# on_fixture_clock FIXTURE: ptyplay and the daemon started after this share
# one simulated clock that reads the fixture's start.
on_fixture_clock() {
    SIMCLOCK_OFFSET=$("$ptyplay" --offset "$1")
    export SIMCLOCK_OFFSET SIMCLOCK_STATE="$work/clock"
    export LD_PRELOAD="$QUOR_BUILD/tests/simclock/libsimclock.so"
}
# play NAME ARG... LINK: ptyplay ARGs and LINK in the background as
# $player, its output in NAME.out; fails when LINK does not appear.
play() {
    _pl_name=$1
    shift
    "$ptyplay" "$@" >"$work/$_pl_name.out" 2>&1 &
    player=$!
    players="$players $player"
    eval "_pl_link=\${$#}"
    wait_until 10 test -L "$_pl_link" || fail "ptyplay made no $_pl_link"
}
# gps_synced: the daemon answers at stratum 1 with the reference "GPS"
# (for wait_until); the last answer in $reply.
gps_synced() {
    reply=$("$probe" 127.0.0.1 123 4) || return 1
    case "$reply" in *" stratum=1 refid=47505300 "*) return 0 ;; esac
    return 1
}
# counters UNIT: the counter lines (mode 0x10000) of 127.127.20.UNIT as
# "SECOND LINES USED UNSYNCED BROKEN SKIPPED PPS".
counters() {
    awk -v a="127.127.20.$1" '$3 == a && NF == 10 { print $2, $5, $6, $7, $8, $9, $10 }' \
        "$work/stats/clockstats" 2>/dev/null
}
