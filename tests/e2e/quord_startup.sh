#!/bin/sh
# Start-up: another user than root is refused with the message on the
# terminal and status 1, unless the daemon only saves its configuration;
# the command line is logged, cut to the length of one log line; -N and -P
# try to raise the priority; a debug level alone keeps the daemon in the
# foreground.
set -eu
. "$(dirname "$0")/lib/quord_e2e.sh"
logs="*.log *.out"
# Runs a command as uid 1000 (a user namespace of its own).
as_user() { unshare -U --map-user=1000 --map-group=1000 "$@"; }

# Not root: the refusal reaches the terminal although the daemon would
# detach and log to its file only; no endpoint is opened.
status=0
as_user timeout 10 "$quord" -l "$work/nonroot.log" >"$work/nonroot.out" 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "non-root start gave status $status"
grep -qF "must be run as root, not uid 1000" "$work/nonroot.out" ||
    fail "non-root refusal not on the terminal"
grep -qF "must be run as root, not uid 1000" "$work/nonroot.log" || fail "non-root refusal not logged"
grep -qF "Listen" "$work/nonroot.log" && fail "non-root start opened endpoints"

# Saving the configuration needs no root.
printf 'server 127.0.0.1 iburst\n' >"$work/q.conf"
as_user timeout 10 "$quord" -c "$work/q.conf" -l "$work/save.log" \
    --saveconfigquit "$work/saved.conf" >"$work/save.out" 2>&1 || fail "non-root saveconfigquit failed"
grep -qF "server 127.0.0.1 iburst" "$work/saved.conf" || fail "non-root saveconfigquit saved nothing"
grep -qF "must be run as root" "$work/save.log" && fail "saveconfigquit was refused as non-root"

# The command line as started, cut where the log line's 1024 octets end
# (1023 characters and the terminating zero). A negative update interval
# ends the daemon before any endpoint is opened.
long=$(head -c 2000 /dev/zero | tr '\0' x)
status=0
timeout 10 "$quord" -n -U -1 -l "$work/cut.log" --var="v=$long" >/dev/null 2>&1 || status=$?
[ "$status" -eq 2 ] || fail "-U -1 gave status $status"
line=$(sed -n 's/.*\(Command line: .*\)$/\1/p' "$work/cut.log")
[ "${#line}" -eq 1023 ] || fail "command line logged in ${#line} characters, not 1023"
case "$line" in
"Command line: $quord -n -U -1 -l $work/cut.log --var=v=xxx"*) ;;
*) fail "command line logged as: $(printf '%.80s' "$line")" ;;
esac

# -N and -P ask for a higher priority at start-up; without real-time or
# nice allowance (prlimit) each way is refused and logged, and start-up
# goes on (here to the negative update interval, status 2). Without them
# the priority is left alone.
for opts in "-N" "-P 5" ""; do
    status=0
    # shellcheck disable=SC2086
    prlimit --rtprio=0 --nice=0 timeout 10 "$quord" -n -U -1 $opts -l "$work/prio.log" \
        >/dev/null 2>&1 || status=$?
    [ "$status" -eq 2 ] || fail "'$opts' gave status $status"
    if [ -n "$opts" ]; then
        for line in "sched_setscheduler(): Operation not permitted" \
                    "set_process_priority: No way found to improve our priority"; do
            grep -qF "$line" "$work/prio.log" || fail "'$opts' did not log: $line"
        done
    else
        grep -qF "sched_setscheduler" "$work/prio.log" && fail "priority raised without -N or -P"
    fi
    rm -f "$work/prio.log"
done

# A debug level alone: no detaching, the process started is the daemon.
"$quord" -d -l "$work/fg.log" >"$work/fg.out" 2>&1 &
pid=$!
wait_for "$work/fg.log" "Listening on routing socket" || fail "debug daemon did not start"
grep -qF "quord[$pid]: Listening on routing socket" "$work/fg.log" ||
    fail "with a debug level the daemon detached"
end_daemon TERM
[ "$status" -eq 0 ] || fail "debug daemon exit status $status"
echo "quord_startup: all checks passed"
