# What the Oncore driver's e2e scripts share, sourced after quord_e2e.sh
# and refclock_e2e.sh:
#     . "$(dirname "$0")/lib/oncore_e2e.sh"
# The simulator in oncore_sim, quorquery in qq; the configuration through
# clock_conf; the daemon and the simulators on one simulated clock, the
# simulators among the players that end with the script.
# shellcheck disable=SC2034 # used by the scripts that source this
oncore_sim="$QUOR_BUILD/tests/refclock/oncore_sim"
qq="$QUOR_BUILD/quorquery/quorquery"
mkdir -p "$work/stats" /dev/edges
export QUOR_TEST_PPS_DIR=/dev/edges
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0"
export SIMCLOCK_STATE="$work/clock"
export LD_PRELOAD="$QUOR_BUILD/tests/simclock/libsimclock.so"

# simulate UNIT ARG...: oncore_sim on /dev/oncore.serial.UNIT, its command
# log in $work/simUNIT.log, its output in $work/simUNIT.out.
simulate() {
    _s_unit=$1
    shift
    "$oncore_sim" -l "$work/sim$_s_unit.log" "$@" "/dev/oncore.serial.$_s_unit" \
        >"$work/sim$_s_unit.out" 2>&1 &
    players="$players $!"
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
