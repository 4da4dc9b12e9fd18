#!/bin/sh
# Detaching: without -n the starting process returns at once and the
# daemon runs on with its descriptors on /dev/null; with --wait-sync the
# starting process waits for the first synchronization and gives up with
# status 145 when it does not come.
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

# Without --wait-sync the starting process returns 0 at once.
: >"$log"
timeout 20 "$quord" -l "$log" || fail "plain start status $?"
pid=$(daemon_pid) || fail "daemon not running"
kill -TERM "$pid"
echo "quord_waitsync: all checks passed"
