#!/bin/sh
# The daemon's files from the command line: the pid file holds the process
# id, a drift file with junk in it is logged and not used, and a statistics
# directory that is too long is refused.
set -eu
quord="$QUOR_BUILD/quord/quord"
work=$(mktemp -d)
log="$work/log"
dpid=
trap '[ -n "$dpid" ] && kill -9 "$dpid" 2>/dev/null; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; cat "$log" >&2 2>/dev/null || true; exit 1; }
wait_for() {
    i=0
    while [ "$i" -lt 50 ]; do
        grep -qF "$1" "$log" 2>/dev/null && return 0
        sleep 0.2
        i=$((i + 1))
    done
    return 1
}

printf '12.5 junk\n' >"$work/drift"
printf '1 MD5 secret\n' >"$work/keys"
longdir=$(printf '%0300d' 0)
umask 000
"$quord" -n -l "$log" -p "$work/quord.pid" -f "$work/drift" -k "$work/keys" -s "$longdir" \
    >"$work/out" 2>&1 &
dpid=$!
wait_for "Listening on routing socket" || fail "daemon did not start"

[ "$(cat "$work/quord.pid")" = "$dpid" ] || fail "pid file does not hold $dpid"
[ "$(wc -c <"$work/quord.pid")" -eq "${#dpid}" ] || fail "pid file has more than the id"
case "$(stat -c %A "$work/quord.pid")" in
*w?) fail "pid file is world-writable" ;;
esac
grep -qF "format error frequency file $work/drift" "$log" || fail "junk drift file not logged"
grep -qF "statsdir too long (>254, sigh)" "$log" || fail "long statsdir not refused"
[ "$(cat "$work/drift")" = "12.5 junk" ] || fail "drift file changed"

kill -TERM "$dpid"
i=0
while kill -0 "$dpid" 2>/dev/null && [ "$i" -lt 50 ]; do sleep 0.2; i=$((i + 1)); done
kill -0 "$dpid" 2>/dev/null && fail "daemon did not end"
dpid=
echo "quord_files: all checks passed"
