#!/bin/sh
# SIGUSR1 and SIGUSR2 raise and lower the debug level, never below 0;
# SIGINT, SIGHUP, SIGQUIT, SIGTERM and SIGBUS end the daemon with its exit
# message and status 0; SIGPIPE is ignored.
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

# The other termination signals end it the same way; SIGPIPE is ignored.
logs="log *.log"
for entry in HUP:1:Hangup QUIT:3:Quit TERM:15:Terminated "BUS:7:Bus error"; do
    name=${entry%%:*}
    rest=${entry#*:}
    number=${rest%%:*}
    text=${rest#*:}
    start_daemon "$work/$name.log" "$work/$name.out" || fail "daemon did not start for SIG$name"
    if [ "$name" = TERM ]; then
        kill -PIPE "$pid"
        sleep 0.5
        kill -0 "$pid" || fail "SIGPIPE ended the daemon"
    fi
    end_daemon "$name"
    [ "$status" -eq 0 ] || fail "SIG$name: exit status $status"
    grep -qF "quord exiting on signal $number ($text)" "$work/$name.log" ||
        fail "SIG$name: no exit message"
done
echo "quord_signals: all checks passed"
