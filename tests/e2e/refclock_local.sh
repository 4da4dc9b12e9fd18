#!/bin/sh
# The undisciplined local clock as the only time source: with a fudge
# stratum of 10 the daemon, on the simulated clock, answers clients at
# stratum 11 with the clock's address as reference identifier. Clock types
# without a driver (2) and beyond the table (46) are refused with the
# invalid-type message, a fudge stratum out of range with its own. The
# control server's clock variables show the clock's fudge values.
set -eu
. "$(dirname "$0")/lib/quord_e2e.sh"
probe="$QUOR_BUILD/tests/ntpprobe/ntpprobe"
log="$work/quord.log"
logs="quord.log quord.out"
export SIMCLOCK_STATE="$work/clock" LD_PRELOAD="$QUOR_BUILD/tests/simclock/libsimclock.so"
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0"

# orphanwait 0: the local clock may be chosen from the start, not only
# after five minutes without another source.
cat >"$work/quord.conf" <<CONF
tos orphanwait 0
server 127.127.1.0 minpoll 4
fudge 127.127.1.0 stratum 10 time1 0.5 time2 -0.25 refid TEST flag3 1 flag4 1
server 127.127.2.0
server 127.127.46.0
server 127.127.1.1 minpoll 4
fudge 127.127.1.1 stratum 17
rlimit memlock 0
CONF
start_daemon "$log" "$work/quord.out" -c "$work/quord.conf" || fail "daemon did not start"

grep -qF "refclock_newpeer: clock type 2 invalid" "$log" || fail "type 2 not refused"
grep -qF "refclock_newpeer: clock type 46 invalid" "$log" || fail "type 46 not refused"
grep -qF "fudge LOCAL(1) stratum 17 out of range (0 to 16), ignored" "$log" ||
    fail "stratum 17 not refused"

at_stratum_11() {
    reply=$("$probe" 127.0.0.1 123 4) || return 1
    case "$reply" in *" stratum=11 "*) return 0 ;; esac
    return 1
}
wait_until 120 at_stratum_11 || fail "no reply at stratum 11; last: ${reply:-none}"
case "$reply" in
*"leap=0 "*"refid=7f7f0100 "*) ;;
*) fail "reply: $reply" ;;
esac

# Its clock variables: a stratum above 1 shows the refid as an address.
query="$QUOR_BUILD/quorquery/quorquery"
assoc=
for id in $("$query" -n -c associations 127.0.0.1 | awk '$2 ~ /^[0-9]+$/ { print $2 }'); do
    case "$("$query" -n -c "readvar $id srcadr" 127.0.0.1)" in
    *"srcadr=127.127.1.0"*) assoc=$id ;;
    esac
done
[ -n "$assoc" ] || fail "no association of 127.127.1.0 listed"
"$query" -n -c "clockvar $assoc" 127.0.0.1 >"$work/cv.out" 2>&1 || fail "clockvar: $(cat "$work/cv.out")"
cv=$(tr -d '\n' <"$work/cv.out")
for want in 'device="Undisciplined local clock"' 'timecode=,' 'noreply=0,' 'badformat=0,' \
    'baddata=0,' 'fudgetime1=500.000,' 'fudgetime2=-250.000,' 'stratum=10,' \
    'refid=84.69.83.84,' 'flags=12'; do
    case "$cv" in *"$want"*) ;; *) fail "clock variables lack $want: $cv" ;; esac
done
case "$cv" in *" poll="[1-9]*) ;; *) fail "no polls counted: $cv" ;; esac

stop_daemon
echo "refclock_local: all checks passed"
