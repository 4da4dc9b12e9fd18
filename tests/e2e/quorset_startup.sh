#!/bin/sh
# quorset's start-up: usage errors (status 2), servers that cannot be
# used, the NTP port held by a daemon, an alarm that cannot be made, and
# the version text of -v (status 1 for each failure).
set -eu
. "$(dirname "$0")/lib/quord_e2e.sh"
. "$(dirname "$0")/lib/quorset_e2e.sh"
logs="quord.log out err *.log"
usage="usage: $quorset [-46bBdqsuv] [-a key#] [-e delay] [-k file] [-p samples] [-o version#] [-t timeo] server ..."

# Usage errors: the option's own message, the usage line, status 2.
check_usage() {
    want=$1
    shift
    run_quorset "$@"
    expect_status 2 "quorset $*"
    [ ! -s "$work/out" ] || fail "quorset $*: standard output"
    [ "$(cat "$work/err")" = "${want:+$want
}$usage" ] || fail "quorset $*: standard error differs"
}
check_usage "$quorset: number of samples (9) is invalid" -p 9 127.0.0.2
check_usage "$quorset: number of samples (0) is invalid" -p 0 127.0.0.2
check_usage "$quorset: encryption delay 1.5 is unlikely" -e 1.5 127.0.0.2
check_usage "$quorset: timeout soon is undecodeable" -t soon 127.0.0.2
check_usage "$quorset: unknown option -x" -x 127.0.0.2
check_usage "$quorset: option requires argument -k" -q -k

# No server that can be used: none named, none reachable, a name of the
# wrong family.
run_quorset -q
expect_status 1 "no operand"
err_has "no servers can be used, exiting"
run_quorset -q -4 10.9.9.9 192.0.2.1
expect_status 1 "unreachable servers"
err_has "no servers can be used, exiting"
run_quorset -q -4 ::1
expect_status 1 "an IPv6 address with -4"
err_has "Error resolving ::1: Address family for hostname not supported (-9)"
err_has "Can't find host ::1: Address family for hostname not supported (-9)"
err_has "no servers can be used, exiting"

# The port of a running daemon, without -q, -d or -u.
start_orphan_daemon "restrict default nomodify notrap nopeer noquery"
run_quorset -t 0.5 -p 1 127.0.0.1
expect_status 1 "the port in use"
err_has "the NTP socket is in use, exiting"

# Without an alarm no request would ever leave.
status=0
prlimit --sigpending=0 "$quorset" -q -t 0.5 -p 1 127.0.0.1 >"$work/out" 2>"$work/err" || status=$?
expect_status 1 "without an alarm"
err_has "init_alarm(): timer_create (...) FAILED"

# Names from a hosts file of the test's own; the one name server does not
# answer, so a name beyond the file ends the run. (A responder binds only
# after the daemon: the daemon's wildcard socket must come first.)
cleanup() {
    stop_responders
    umount /etc/hosts 2>/dev/null || true
    umount /etc/resolv.conf 2>/dev/null || true
}
printf '127.0.0.1 localhost\n127.0.0.2 gps.test\n' >"$work/hosts"
printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' >"$work/resolv.conf"
mount --bind "$work/hosts" /etc/hosts || fail "cannot mount the hosts file"
mount --bind "$work/resolv.conf" /etc/resolv.conf || fail "cannot mount the resolver file"
start_responder gps 127.0.0.2
run_quorset -q -t 0.5 -p 1 gps.test
expect_status 0 "a server by name"
out_has "server 127.0.0.2, stratum 1, offset "
run_quorset -q -t 0.5 -p 1 gps.test unknown.test
expect_status 1 "a name the name server cannot give"
err_has "Exiting, name server cannot be used: Temporary failure in name resolution (-3)"
err_has "name server cannot be used: Temporary failure in name resolution (-3)"
[ "$(client_requests gps)" -eq 1 ] || fail "a request left after the name failure"

# -v logs the version text.
run_quorset -q -v -t 0.5 -p 1 127.0.0.1
out_has "]: quorset $(sed -n 's/^project(quor VERSION \([0-9.]*\).*/\1/p' "$QUOR_SOURCE/CMakeLists.txt") "
# -s: the messages go to the system log, not to the terminal.
run_quorset -q -s -t 0.5 -p 1 127.0.0.2
expect_status 0 "-s"
out_has "server 127.0.0.2, stratum 1, offset "
out_lacks "adjust time server"
[ ! -s "$work/err" ] || fail "-s wrote on standard error"
echo "quorset_startup: all checks passed"
