#!/bin/sh
# The Spectracom driver with flag1 on a private /dev, twice, each daemon
# and its player on a simulated clock of their own. /dev/wwvb0 sends a
# 24-character code each second, and in the first run ptyplay also writes
# a PPS edge at each second through the PPS fake: the binding is made
# without a warning, and once the codes have synchronized the daemon the
# edges give the samples (the clock is selected as a PPS peer) and the
# daemon stays at stratum 1 on "WWVB". In the second run the pty has no
# edge file (no PPS fake): the driver warns once that PPSAPI fails and the
# codes keep giving the samples.
set -eu
if [ -z "${QUOR_DEVNS:-}" ]; then
    QUOR_DEVNS=1 exec "$QUOR_BUILD/tests/refclock/devns" --tmp /bin/sh "$0" "$@"
fi
. "$(dirname "$0")/lib/quord_e2e.sh"
. "$(dirname "$0")/lib/refclock_e2e.sh"
logs="edges.log edges.out noedges.log noedges.out play*.out stats/clockstats"
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0"
query="$QUOR_BUILD/quorquery/quorquery"
warning="SPECTRACOM(0) flag1 1 but PPSAPI fails"

# fixture FILE [pps]: a code each second for 250 s, an edge before each
# with pps.
fixture() {
    {
        echo "include wwvb.tpl"
        echo "start 2027-05-03T08:00:00Z"
        s=1
        while [ "$s" -le 250 ]; do
            [ "${2:-}" != pps ] || echo "pps $s"
            echo "at $s send {code24}"
            s=$((s + 1))
        done
    } >"$1"
}
# selected_as TEXT: the clock's association status names TEXT
# ("sel_pps.peer", "sel_sys.peer"); the answer in $status.
selected_as() {
    status=$("$query" -n -c "rv &1" 127.0.0.1 2>&1 | head -n 1) || return 1
    case "$status" in *"$1"*) return 0 ;; esac
    return 1
}
warnings() { grep -cF "$warning" "$1" || true; }

# With the PPS fake.
mkdir /dev/edges
export QUOR_TEST_PPS_DIR=/dev/edges
fixture "$work/fixture_edges" pps
clock_conf "server 127.127.4.0 minpoll 4" "fudge 127.127.4.0 flag1 1"
play "$work/fixture_edges" /dev/wwvb0 _edges
start_daemon "$work/edges.log" "$work/edges.out" -c "$work/quord.conf" || fail "daemon did not start"
wait_until 100 selected_as sel_pps.peer || fail "the clock was not selected as a PPS peer: ${status:-none}"
# "WWVB" as eight hex digits.
wait_until 20 synced_to 57575642 || fail "not synchronized to the PPS clock; last reply: ${reply:-none}"
[ "$(warnings "$work/edges.log")" -eq 0 ] || fail "the binding warned with the PPS fake there"
! grep -qF "time_pps_create" "$work/edges.log" || fail "the binding failed with the PPS fake there"
stop_daemon
cleanup
players=

# Without it: a fresh clock, a pty whose PPS cannot be had.
unset QUOR_TEST_PPS_DIR SIMCLOCK_STATE SIMCLOCK_OFFSET LD_PRELOAD
rm -f "$work/clock"
fixture "$work/fixture_noedges"
play "$work/fixture_noedges" /dev/wwvb0 _noedges
start_daemon "$work/noedges.log" "$work/noedges.out" -c "$work/quord.conf" ||
    fail "daemon did not start"
wait_until 90 synced_to 57575642 || fail "not synchronized to the codes; last reply: ${reply:-none}"
selected_as sel_sys.peer || fail "the clock is not the system peer by its codes: $status"
[ "$(warnings "$work/noedges.log")" -eq 1 ] ||
    fail "\"$warning\" logged $(warnings "$work/noedges.log") times, not once"

stop_daemon
echo "refclock_wwvb_pps: all checks passed"
