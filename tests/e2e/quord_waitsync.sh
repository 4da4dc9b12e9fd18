#!/bin/sh
# Detaching: without -n the starting process returns at once and the
# daemon runs on with its descriptors on /dev/null; with --wait-sync the
# starting process waits for the first synchronization: it returns 0 when
# the daemon synchronizes and gives up with status 145 when that does not
# come in time (also with a debug level, which then does not keep the
# daemon in the foreground).
set -eu
. "$(dirname "$0")/lib/quord_e2e.sh"
log="$work/log"
logs="log"
# daemon_pid: up to 10 s for the log to name the detached daemon's pid;
# prints it.
logged_pid() {
    p=$(sed -n 's/.*quord\[\([0-9]*\)\]: Listening on routing socket.*/\1/p' "$log" 2>/dev/null | tail -1)
    [ -n "$p" ] && echo "$p"
}
daemon_pid() { wait_until 10 logged_pid; }

start=$(date +%s)
status=0
timeout 20 "$quord" -w 2 -l "$log" 2>"$work/err" || status=$?
took=$(( $(date +%s) - start ))
[ "$status" -eq 145 ] || fail "wait-sync status $status"
grep -qF -- "-w/--wait-sync 2 timed out." "$work/err" || fail "no time-out message"
[ "$took" -ge 1 ] || fail "returned before the wait"
pid=$(daemon_pid) || fail "daemon not running"
kill -0 "$pid" || fail "daemon gone"
[ "$(readlink /proc/"$pid"/fd/0)" = /dev/null ] || fail "stdin not on /dev/null"
[ "$(readlink /proc/"$pid"/fd/2)" = /dev/null ] || fail "stderr not on /dev/null"
stop_daemon
grep -qF "exiting on signal 15" "$log" || fail "no exit message"

# --wait-sync wins over a debug level: the daemon still detaches.
: >"$log"
status=0
timeout 20 "$quord" -D 2 -w 1 -l "$log" >/dev/null 2>"$work/err" || status=$?
[ "$status" -eq 145 ] || fail "wait-sync with a debug level: status $status"
pid=$(daemon_pid) || fail "daemon with a debug level not running"
stop_daemon

# Without --wait-sync the starting process returns 0 at once.
: >"$log"
timeout 20 "$quord" -l "$log" || fail "plain start status $?"
pid=$(daemon_pid) || fail "daemon not running"
kill -TERM "$pid"

# With a server to synchronize to, the starting process returns 0 as soon
# as the daemon is first synchronized, and the daemon runs on. The server
# keeps the host's clock (an orphan at stratum 5); the daemon's clock is
# the simulated one, started 0.3 s off.
simclock="$QUOR_BUILD/tests/simclock/libsimclock.so"
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0"
# Whatever still runs in the two namespaces (the detached daemon has no
# pid here until it logs) goes with them.
cleanup() {
    for ns in qwait_s qwait_c; do
        for p in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$p" 2>/dev/null || true; done
        ip netns del "$ns" 2>/dev/null || true
    done
}
ip netns add qwait_s
ip netns add qwait_c
veth_link qwait_s qwait0 10.125.0.1/24 qwait_c qwait1 10.125.0.2/24
upstream_server qwait_s
# A known frequency (the drift file) lets the first offset be stepped at
# once, and a poll of 8 s keeps the run short.
printf '0.000\n' >"$work/client.drift"
cat >"$work/client.conf" <<CONF
server 10.125.0.1 iburst minpoll 3 maxpoll 3
driftfile "$work/client.drift"
rlimit memlock 0
CONF
log="$work/client.log"
logs="log client.log server.log"
start=$(date +%s)
status=0
timeout 100 env SIMCLOCK_OFFSET=0.3 SIMCLOCK_STATE="$work/clock" LD_PRELOAD="$simclock" \
    ip netns exec qwait_c "$quord" -w 90 -c "$work/client.conf" -l "$log" >/dev/null 2>"$work/err" ||
    status=$?
took=$(( $(date +%s) - start ))
[ "$status" -eq 0 ] || fail "wait-sync with a server: status $status after $took s"
[ "$took" -lt 90 ] || fail "wait-sync with a server returned only after $took s"
pid=$(daemon_pid) || fail "synchronized daemon not running"
kill -0 "$pid" || fail "the daemon ended instead of synchronizing"
stop_daemon
echo "quord_waitsync: all checks passed"
