#!/bin/sh
# The control (mode-6) server of a running daemon, as monitoring tools on
# loopback see it: real requests (some signed with the control key) and
# replies checked byte for byte: status and variables (defaults, by name,
# unknown names), writes of leap, configure and saveconfig with and without
# the key, the MRU list with nonces (valid, from another port, stale),
# ifstats and restrictions, trap receivers from several ports and the
# messages an event sends them, and association event counters that stop
# at 15. The checks themselves are tests/e2e/lib/control_checks.py.
set -eu
. "$(dirname "$0")/lib/quord_e2e.sh"
logs="quord.log quord.out protostats"

# A second namespace plays a server the daemon is told to use, over a veth
# pair whose other end (10.126.0.1) is the daemon's.
cleanup() {
    for p in $(ip netns pids qctl_s 2>/dev/null); do kill -9 "$p" 2>/dev/null || true; done
    ip netns del qctl_s 2>/dev/null || true
}
ip netns add qctl_s
ip link add qctl0 type veth peer name qctl1
ip link set qctl1 netns qctl_s
ip addr add 10.126.0.1/24 dev qctl0
ip link set qctl0 up
ip -n qctl_s addr add 10.126.0.2/24 dev qctl1
ip -n qctl_s link set lo up
ip -n qctl_s link set qctl1 up

mkdir "$work/save"
printf '1 MD5 ctlsecret\n2 MD5 othersecret\n' >"$work/keys"
chmod 600 "$work/keys"
cat >"$work/quord.conf" <<CONF
keys "$work/keys"
trustedkey 1 2
controlkey 1
saveconfigdir "$work/save"
statsdir "$work/"
filegen protostats file protostats type none enable
setvar site = lab default
restrict default
restrict 127.0.0.4 nomodify notrap nomrulist
CONF
start_daemon "$work/quord.log" "$work/quord.out" -c "$work/quord.conf" || fail "daemon did not start"
wait_for "$work/quord.log" "127.0.0.1:123" || fail "not listening on 127.0.0.1"
wait_for "$work/quord.log" "10.126.0.1:123" || fail "not listening on 10.126.0.1"

/usr/bin/python3 "$QUOR_SOURCE/tests/e2e/lib/control_checks.py" "$work" qctl_s || fail "control checks"
kill -0 "$pid" || fail "daemon ended during the checks"
end_daemon TERM
[ "$status" -eq 0 ] || fail "exit status $status after SIGTERM"
echo "quord_control: all checks passed"
