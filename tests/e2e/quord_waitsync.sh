#!/bin/sh
# Detaching: without -n the starting process returns at once and the
# daemon runs on with its descriptors on /dev/null; with --wait-sync the
# starting process waits for the first synchronization and gives up with
# status 145 when it does not come.
set -eu
quord="$QUOR_BUILD/quord/quord"
work=$(mktemp -d)
log="$work/log"
dpid=
trap '[ -n "$dpid" ] && kill -9 "$dpid" 2>/dev/null; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; cat "$log" >&2 2>/dev/null || true; exit 1; }
daemon_pid() {
    i=0
    while [ "$i" -lt 50 ]; do
        p=$(sed -n 's/.*quord\[\([0-9]*\)\]: Listening on routing socket.*/\1/p' "$log" 2>/dev/null | tail -1)
        [ -n "$p" ] && { echo "$p"; return 0; }
        sleep 0.2
        i=$((i + 1))
    done
    return 1
}

start=$(date +%s)
status=0
timeout 20 "$quord" -w 2 -l "$log" 2>"$work/err" || status=$?
took=$(( $(date +%s) - start ))
[ "$status" -eq 145 ] || fail "wait-sync status $status"
grep -qF -- "-w/--wait-sync 2 timed out." "$work/err" || fail "no time-out message"
[ "$took" -ge 1 ] || fail "returned before the wait"
dpid=$(daemon_pid) || fail "daemon not running"
kill -0 "$dpid" || fail "daemon gone"
[ "$(readlink /proc/"$dpid"/fd/0)" = /dev/null ] || fail "stdin not on /dev/null"
[ "$(readlink /proc/"$dpid"/fd/2)" = /dev/null ] || fail "stderr not on /dev/null"
kill -TERM "$dpid"
i=0
while kill -0 "$dpid" 2>/dev/null && [ "$i" -lt 50 ]; do sleep 0.2; i=$((i + 1)); done
kill -0 "$dpid" 2>/dev/null && fail "daemon did not end"
dpid=
grep -qF "exiting on signal 15" "$log" || fail "no exit message"

# Without --wait-sync the starting process returns 0 at once.
: >"$log"
timeout 20 "$quord" -l "$log" || fail "plain start status $?"
dpid=$(daemon_pid) || fail "daemon not running"
kill -TERM "$dpid"
echo "quord_waitsync: all checks passed"
