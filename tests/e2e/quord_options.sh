#!/bin/sh
# The daemon's command line: help lists every option with its flag,
# argument and help text, version prints the banner, bad options stop it
# before anything starts, and a negative update interval is refused with
# status 2.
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

# Each option's line: its flag, its argument and its help text exactly.
sed 's/[[:space:]][[:space:]]*/ /g; s/ $//' "$work/help" >"$work/help.lines"
while IFS= read -r want; do
    grep -qxF " $want" "$work/help.lines" || fail "--help has no line \"$want\""
done <<'LINES'
-4 no ipv4 Force IPv4 DNS name resolution
-6 no ipv6 Force IPv6 DNS name resolution
-a no authreq Require crypto authentication
-A no authnoreq Do not require crypto authentication
-b no bcastsync Allow us to sync to broadcast servers
-c Str configfile configuration file name
-d no debug-level Increase debug verbosity level
-D Num set-debug-level Set the debug verbosity level
-f Str driftfile frequency drift file name
-g no panicgate Allow the first adjustment to be Big
-I Str interface Listen on an interface name or address
-k Str keyfile path to symmetric keys
-l Str logfile path to the log file
-L no novirtualips Do not listen to virtual interfaces
-n no nofork Do not fork
-N no nice Run at high priority
-p Str pidfile path to the PID file
-P Num priority Process priority
-q no quit Set the time and quit
-r Str propagationdelay Broadcast/propagation delay
Str saveconfigquit Save parsed configuration and quit
-s Str statsdir Statistics file location
-t Str trustedkey Trusted key number
-U Num updateinterval interval in seconds between scans for new or dropped interfaces
Str var make ARG an ntp variable (RW)
Str dvar make ARG an ntp variable (RW|DEF)
-w Num wait-sync Seconds to wait for first clock sync
-x no slew Slew up to 600 seconds
opt version output version information and exit
-? no help display extended usage information and exit
-! no more-help extended usage information passed thru pager
LINES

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
