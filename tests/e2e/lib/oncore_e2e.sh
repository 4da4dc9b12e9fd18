# What the Oncore driver's e2e scripts share, sourced after quord_e2e.sh:
#     . "$(dirname "$0")/lib/oncore_e2e.sh"
# The simulator in oncore_sim, quorquery in qq; the clockstats file in
# $work/stats/; the daemon and the simulators on one simulated clock.
# shellcheck disable=SC2034 # used by the scripts that source this
oncore_sim="$QUOR_BUILD/tests/refclock/oncore_sim"
qq="$QUOR_BUILD/quorquery/quorquery"
sims=
cleanup() { for _c_sim in $sims; do kill "$_c_sim" 2>/dev/null || true; done; }
mkdir -p "$work/stats" /dev/edges
export QUOR_TEST_PPS_DIR=/dev/edges
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0"
export SIMCLOCK_STATE="$work/clock"
export LD_PRELOAD="$QUOR_BUILD/tests/simclock/libsimclock.so"

# oncore_conf LINE...: $work/quord.conf of those lines and the clockstats file.
oncore_conf() {
    {
        for _oc_line in "$@"; do echo "$_oc_line"; done
        echo "statsdir $work/stats/"
        echo "statistics clockstats"
        echo "filegen clockstats file clockstats type none enable"
        echo "rlimit memlock 0"
    } >"$work/quord.conf"
}
# simulate UNIT ARG...: oncore_sim on /dev/oncore.serial.UNIT, its command
# log in $work/simUNIT.log, its output in $work/simUNIT.out.
simulate() {
    _s_unit=$1
    shift
    "$oncore_sim" -l "$work/sim$_s_unit.log" "$@" "/dev/oncore.serial.$_s_unit" \
        >"$work/sim$_s_unit.out" 2>&1 &
    sims="$sims $!"
    wait_until 10 test -L "/dev/oncore.serial.$_s_unit" || fail "oncore_sim made no device $_s_unit"
}
# driver_says UNIT TEXT: the clockstats file has the unit's line TEXT.
driver_says() { grep -qF -- "ONCORE[$1]: $2" "$work/stats/clockstats" 2>/dev/null; }
# commands UNIT: the identifiers of the commands the simulator read, in order.
commands() { awk '{ printf "%s ", $2 }' "$work/sim$1.log" 2>/dev/null; }
# stamps UNIT: the unit's time-stamp lines.
stamps() { grep -E "ONCORE\[$1\]: [0-9]{10}\.[0-9]{9} " "$work/stats/clockstats" 2>/dev/null; }
# system_is VARIABLE VALUE: quorquery reads the daemon's system variable so.
system_is() {
    _si=$("$qq" -n -c "rv 0 $1" 127.0.0.1 2>/dev/null) || return 1
    case "$_si" in *"$1=$2"*) return 0 ;; esac
    return 1
}
