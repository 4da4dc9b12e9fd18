# Shared start of the e2e scripts, sourced by each of them:
#     . "$(dirname "$0")/lib/quord_e2e.sh"
# (This folder is not matched by the tests' *.sh pattern, so it is not a
# test of its own.) It refuses to run outside the sandbox, and gives a
# work folder, the daemon's pid and the script's own cleanup handled at
# exit, fail, wait_until, wait_for, expect, start_daemon, stop_daemon,
# end_daemon, start_orphan_daemon, at_stratum_5, veth_link, ns_daemon and
# upstream_server.
set -eu
# Every script starts daemons or changes clocks: only inside the sandbox.
[ "${QUOR_SANDBOXED:-}" = 1 ] || {
    echo "${0##*/}: run this inside the sandbox (tools/sandbox)" >&2
    exit 2
}
# shellcheck disable=SC2034 # used by the scripts that source this
quord="$QUOR_BUILD/quord/quord"
work=$(mktemp -d)
# The daemon under test: killed at exit unless the script has cleared it.
pid=
# What fail shows: files under $work, shell patterns allowed, separated by
# spaces.
logs=
# A script's own cleanup (other processes, namespaces, mounts): a script
# that needs one defines it again. It runs at exit before the work folder
# is removed.
cleanup() { :; }
e2e_exit() {
    if [ -n "$pid" ]; then kill -9 "$pid" 2>/dev/null || true; fi
    cleanup || true
    rm -rf "$work"
}
trap e2e_exit EXIT
# fail MESSAGE: says what failed, shows the last lines of the logs, stops.
fail() {
    echo "FAIL: $*" >&2
    # The patterns are split here but matched only under $work.
    set -f
    # shellcheck disable=SC2086
    set -- $logs
    set +f
    for p in "$@"; do
        for f in "$work"/$p; do
            [ -f "$f" ] && { echo "--- ${f#"$work"/}"; tail -n 40 "$f"; }
        done
    done >&2
    exit 1
}
# wait_until SECONDS COMMAND [ARG...]: runs COMMAND every 0.2 s until it
# succeeds, for up to SECONDS; fails when it never does.
wait_until() {
    _wu_left=$(($1 * 5))
    shift
    while [ "$_wu_left" -gt 0 ]; do
        "$@" && return 0
        sleep 0.2
        _wu_left=$((_wu_left - 1))
    done
    return 1
}
# not COMMAND [ARG...]: succeeds when COMMAND fails, for wait_until.
not() { ! "$@"; }
# wait_for FILE TEXT [SECONDS]: up to SECONDS (10) for a fixed text to
# appear in FILE.
wait_for() { wait_until "${3:-10}" grep -qsF -- "$2" "$1"; }
# expect FILE LINE_REGEX...: FILE has as many lines as regexes, each
# matching its own in full (extended regular expressions).
expect() {
    _e_file=$1
    shift
    [ "$(wc -l <"$_e_file")" -eq $# ] || fail "$_e_file: $(wc -l <"$_e_file") lines, expected $#: $(cat "$_e_file")"
    _e_n=0
    for _e_re in "$@"; do
        _e_n=$((_e_n + 1))
        sed -n "${_e_n}p" "$_e_file" | grep -Eqx -- "$_e_re" ||
            fail "$_e_file line $_e_n: '$(sed -n "${_e_n}p" "$_e_file")' does not match '$_e_re'"
    done
}
# start_daemon LOG OUT [ARG...]: the daemon in the foreground with ARGs,
# its log in LOG and its output in OUT, as $pid; up to 10 s for it to log
# that it listens on the routing socket, the sign that it is up. Fails
# when that does not come.
start_daemon() {
    _sd_log=$1
    _sd_out=$2
    shift 2
    "$quord" -n -l "$_sd_log" "$@" >"$_sd_out" 2>&1 &
    pid=$!
    wait_for "$_sd_log" "Listening on routing socket"
}
# stop_daemon: SIGTERM to $pid and up to 10 s for it to end (it need not
# be this shell's child); fails when it does not.
stop_daemon() {
    kill -TERM "$pid"
    wait_until 10 not kill -0 "$pid" 2>/dev/null || fail "daemon did not end"
    pid=
}
# end_daemon SIGNAL: sends SIGNAL to $pid, this shell's child, and waits
# for its end; leaves its exit status in status.
# shellcheck disable=SC2034 # status is read by the caller
end_daemon() {
    kill -"$1" "$pid"
    status=0
    wait "$pid" || status=$?
    pid=
}
# start_orphan_daemon [LINE...]: quord serving the host's clock at stratum
# 5 in orphan mode (with no reference time), the configuration LINEs
# added; its configuration in quord.conf, its log in quord.log, its output
# in quord.out.
start_orphan_daemon() {
    {
        echo "tos orphan 5 orphanwait 0"
        echo "rlimit memlock 0"
        for _so_line in "$@"; do echo "$_so_line"; done
    } >"$work/quord.conf"
    start_daemon "$work/quord.log" "$work/quord.out" -c "$work/quord.conf" || fail "daemon did not start"
}
# at_stratum_5 [ADDRESS]: the daemon answers on ADDRESS (127.0.0.1)
# synchronized at stratum 5 (for wait_until).
at_stratum_5() {
    "$QUOR_BUILD/tests/ntpprobe/ntpprobe" "${1:-127.0.0.1}" 123 4 2>/dev/null | grep -q "leap=0 .* stratum=5 "
}
# veth_link NS_A IF_A ADDR_A NS_B IF_B ADDR_B: a veth pair between two
# network namespaces the script made: IF_A with ADDR_A (address/prefix) in
# NS_A, IF_B with ADDR_B in NS_B, both up, and the namespaces' loopback up.
veth_link() {
    ip link add "$2" type veth peer name "$5"
    ip link set "$2" netns "$1"
    ip link set "$5" netns "$4"
    ip -n "$1" addr add "$3" dev "$2"
    ip -n "$4" addr add "$6" dev "$5"
    for _vl_ns in "$1" "$4"; do ip -n "$_vl_ns" link set lo up; done
    ip -n "$1" link set "$2" up
    ip -n "$4" link set "$5" up
}
# ns_daemon NS NAME [LINE...]: a quord in the network namespace NS with
# the configuration LINEs (memory locking off), its configuration in
# $work/NAME.conf, its log in $work/NAME.log, as ns_pid.
ns_daemon() {
    _nd_ns=$1
    _nd_name=$2
    shift 2
    {
        echo "rlimit memlock 0"
        for _nd_line in "$@"; do echo "$_nd_line"; done
    } >"$work/$_nd_name.conf"
    ip netns exec "$_nd_ns" "$quord" -n -c "$work/$_nd_name.conf" -l "$work/$_nd_name.log" >/dev/null 2>&1 &
    ns_pid=$!
}
# upstream_server NS [LINE...]: a quord in the network namespace NS that
# serves the host's clock as an orphan at stratum 5 (so it serves at once),
# the configuration LINEs added, logging to $work/server.log, as
# server_pid.
upstream_server() {
    _us_ns=$1
    shift
    ns_daemon "$_us_ns" server "tos orphan 5 orphanwait 0" "$@"
    server_pid=$ns_pid
}
