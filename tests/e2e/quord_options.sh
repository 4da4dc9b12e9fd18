#!/bin/sh
# The daemon's command line: help lists every option, version prints the
# banner, bad options stop it before anything starts, and a negative
# update interval is refused with status 2.
set -eu
. "$(dirname "$0")/lib/quord_e2e.sh"

"$quord" --help >"$work/help" 2>&1 || fail "--help exit status"
for opt in ipv4 ipv6 authreq authnoreq bcastsync configfile debug-level set-debug-level \
           driftfile panicgate jaildir interface keyfile logfile novirtualips nofork nice \
           pidfile priority quit propagationdelay saveconfigquit statsdir trustedkey user \
           updateinterval var dvar wait-sync slew version help more-help; do
    grep -qE "^ +(-. |   )[A-Za-z-]{3} +$opt( |\$)" "$work/help" ||
        grep -qE "[ ]$opt( |\$)" "$work/help" || fail "--help does not list $opt"
done

"$quord" --version >"$work/version" 2>&1 || fail "--version exit status"
grep -q "^quord " "$work/version" || fail "--version prints no banner"

# Refused options: the usage message, a non-zero status, nothing started.
for args in "--no-such-option" "-Z" "-M" "-m" "-v" "-n -w 3" "-q --saveconfigquit=x" "-U abc" "-i /tmp" "-u ntp"; do
    status=0
    # shellcheck disable=SC2086
    timeout 10 "$quord" $args -l "$work/log" >"$work/out" 2>&1 || status=$?
    [ "$status" -eq 1 ] || fail "'$args' gave status $status, not 1"
    grep -q "Usage:" "$work/out" || fail "'$args' printed no usage"
    [ ! -e "$work/log" ] || fail "'$args' started logging"
done

# A negative update interval: message on stderr, status 2, no endpoints.
status=0
timeout 10 "$quord" -n -U -1 -l "$work/log" >"$work/out" 2>&1 || status=$?
[ "$status" -eq 2 ] || fail "-U -1 gave status $status"
grep -qF "command line interface update interval -1 must not be negative" "$work/out" ||
    fail "-U -1 message missing"
grep -qF "Listen" "$work/log" && fail "-U -1 opened endpoints"
# Options also come from the environment: QUORD_<OPTION> and QUORD.
status=0
QUORD_UPDATEINTERVAL=-1 timeout 10 "$quord" -n -l "$work/log2" >"$work/out" 2>&1 || status=$?
[ "$status" -eq 2 ] || fail "QUORD_UPDATEINTERVAL=-1 gave status $status"
status=0
QUORD="-U -1" timeout 10 "$quord" -n -l "$work/log3" >"$work/out" 2>&1 || status=$?
[ "$status" -eq 2 ] || fail "QUORD=\"-U -1\" gave status $status"
echo "quord_options: all checks passed"
