#!/bin/sh
# The daemon's files from the command line: the pid file holds the process
# id, a drift file without a number in it is logged and not used, and a
# statistics directory that is too long is refused.
set -eu
. "$(dirname "$0")/lib/quord_e2e.sh"
log="$work/log"
logs="log"

printf 'junk 12.5\n' >"$work/drift"
printf '1 MD5 secret\n' >"$work/keys"
longdir=$(printf '%0300d' 0)
umask 000
start_daemon "$log" "$work/out" -p "$work/quord.pid" -f "$work/drift" -k "$work/keys" -s "$longdir" ||
    fail "daemon did not start"

[ "$(cat "$work/quord.pid")" = "$pid" ] || fail "pid file does not hold $pid"
[ "$(wc -c <"$work/quord.pid")" -eq "${#pid}" ] || fail "pid file has more than the id"
case "$(stat -c %A "$work/quord.pid")" in
*w?) fail "pid file is world-writable" ;;
esac
grep -qF "format error frequency file $work/drift" "$log" || fail "junk drift file not logged"
grep -qF "statsdir too long (>254, sigh)" "$log" || fail "long statsdir not refused"
[ "$(cat "$work/drift")" = "junk 12.5" ] || fail "drift file changed"

stop_daemon
echo "quord_files: all checks passed"
