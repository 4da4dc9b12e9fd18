#!/bin/sh
# SIGUSR1 and SIGUSR2 raise and lower the debug level, never below 0;
# SIGINT ends the daemon with its exit message.
set -eu
. "$(dirname "$0")/lib/quord_e2e.sh"
log="$work/log"
logs="log"
# wait_lines TEXT N: up to 10 s for N lines of the log to hold a fixed text.
has_lines() { [ "$(grep -cF -- "$1" "$log" 2>/dev/null || true)" -ge "$2" ]; }
wait_lines() { wait_until 10 has_lines "$1" "$2"; }

start_daemon "$log" "$work/out" || fail "daemon did not start"
kill -USR1 "$pid"
wait_lines "debug raised to 1" 1 || fail "SIGUSR1"
kill -USR2 "$pid"
wait_lines "debug lowered to 0" 1 || fail "SIGUSR2"
kill -USR2 "$pid"
kill -USR1 "$pid"
wait_lines "debug raised to 1" 2 || fail "second SIGUSR1"
[ "$(grep -c "debug lowered" "$log")" -eq 1 ] || fail "debug went below 0"
end_daemon INT
[ "$status" -eq 0 ] || fail "exit status $status"
grep -qF "quord exiting on signal 2 (Interrupt)" "$log" || fail "no exit message"
echo "quord_signals: all checks passed"
