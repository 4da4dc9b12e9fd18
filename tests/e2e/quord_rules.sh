#!/bin/sh
# Interface rules from the command line: -I names the interfaces (or
# addresses) to listen on, everything else but loopback is ignored; -L
# ignores virtual interfaces (names with a colon).
set -eu
. "$(dirname "$0")/lib/quord_e2e.sh"
logs="*.log"
# run LOG ARGS...: start the daemon until its endpoints are open, then stop it.
run() {
    log=$1
    shift
    start_daemon "$log" /dev/null "$@" || fail "daemon did not start ($*)"
    end_daemon TERM
}

ip link add q0 type veth peer name q1
ip link set q0 up
ip link set q1 up
ip addr add 10.5.0.1/24 dev q0
ip addr add 10.6.0.1/24 dev q1
ip addr add 10.7.0.1/24 dev q0 label q0:1

run "$work/name.log" -I q1
grep -qF "q1 10.6.0.1:123" "$work/name.log" || fail "-I q1 does not listen on q1"
grep -qF "10.5.0.1:123" "$work/name.log" && fail "-I q1 listens on q0"
grep -qF "lo 127.0.0.1:123" "$work/name.log" || fail "-I q1 dropped loopback"

run "$work/addr.log" --interface 10.5.0.1
grep -qF "q0 10.5.0.1:123" "$work/addr.log" || fail "-I 10.5.0.1 does not listen on it"
grep -qF "10.6.0.1:123" "$work/addr.log" && fail "-I 10.5.0.1 listens on 10.6.0.1"

run "$work/all.log"
grep -qF "q0:1 10.7.0.1:123" "$work/all.log" || fail "virtual interface not listened on"
run "$work/novirt.log" -L
grep -qF "10.7.0.1:123" "$work/novirt.log" && fail "-L listens on a virtual interface"
grep -qF "q0 10.5.0.1:123" "$work/novirt.log" || fail "-L dropped a real interface"
echo "quord_rules: all checks passed"
