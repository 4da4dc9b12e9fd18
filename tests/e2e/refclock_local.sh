#!/bin/sh
# The undisciplined local clock as the only time source: with a fudge
# stratum of 10 the daemon, on the simulated clock, answers clients at
# stratum 11 with the clock's address as reference identifier. Clock types
# without a driver (2) and beyond the table (46) are refused with the
# invalid-type message, a fudge stratum out of range with its own. The
# control server's clock variables and the private server's clock
# information show the clock's fudge values, its fudge request (37)
# changes them, and its debugging request (39) gives the clock's values.
set -eu
. "$(dirname "$0")/lib/quord_e2e.sh"
probe="$QUOR_BUILD/tests/ntpprobe/ntpprobe"
log="$work/quord.log"
logs="quord.log quord.out"
export SIMCLOCK_STATE="$work/clock" LD_PRELOAD="$QUOR_BUILD/tests/simclock/libsimclock.so"
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0"

# orphanwait 0: the local clock may be chosen from the start, not only
# after five minutes without another source.
printf '1 MD5 request-secret\n' >"$work/keys"
chmod 600 "$work/keys"
cat >"$work/quord.conf" <<CONF
keys "$work/keys"
trustedkey 1
requestkey 1
enable mode7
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

# The same through mode 7: clock information (36), one item of 52 octets.
privreq="$QUOR_BUILD/tests/privreq/privreq"
clock_info() {
    "$privreq" -t 2000 127.0.0.1 36 4 7f7f0100 >"$work/info.out" 2>&1 || fail "no answer to 36"
    grep -q '^seq=0 more=0 err=0 .* nitems=1 itemsize=52$' "$work/info.out" ||
        fail "clock information: $(cat "$work/info.out")"
    info=$(sed -n 's/^  //p' "$work/info.out")
}
field() { echo "$info" | cut -c "$(($1 * 2 + 1))-$((($1 + $2) * 2))"; } # OFFSET LENGTH
clock_info
[ "$(field 0 4)" = 7f7f0100 ] || fail "clock address $(field 0 4)"
[ "$(field 4 1)" = 01 ] || fail "type $(field 4 1)"
[ "$(field 5 1)" = 0c ] || fail "fudge flags $(field 5 1)"
[ "$(field 12 12)" = 000000000000000000000000 ] || fail "no reply, bad format, bad data $(field 12 12)"
[ "$(field 28 8)" = 0000000080000000 ] || fail "fudge time 1 $(field 28 8)"
[ "$(field 36 8)" = ffffffffc0000000 ] || fail "fudge time 2 $(field 36 8)"
[ "$(field 44 4)" = 0000000a ] || fail "stratum $(field 44 4)"
[ "$(field 48 4)" = 54455354 ] || fail "refid $(field 48 4)"

# Fudge (37, signed): stratum 12 is taken, 300 refused and logged; the
# reference identifier goes as its characters in their order.
fudge() { # WHICH VALUE
    "$privreq" -t 2000 -k "$work/keys" -K 1 127.0.0.1 37 20 \
        "7f7f0100${1}0000000000000000$2" >"$work/fudge.out" 2>&1 || fail "no answer to 37"
    grep -q '^seq=0 more=0 err=0 ' "$work/fudge.out" || fail "fudge: $(cat "$work/fudge.out")"
}
fudge 00000003 0000000c
fudge 00000003 0000012c
fudge 00000004 47505300
wait_for "$log" "fudge LOCAL(0) stratum 300 out of range (0 to 16), ignored" ||
    fail "stratum 300 not refused"
clock_info
[ "$(field 44 4)" = 0000000c ] || fail "stratum after the fudge $(field 44 4)"
[ "$(field 48 4)" = 47505300 ] || fail "refid after the fudge $(field 48 4)"
case "$("$query" -n -c "readvar $assoc refid" 127.0.0.1)" in
*"refid=GPS"*) ;;
*) fail "association refid after the fudge: $("$query" -n -c "readvar $assoc refid" 127.0.0.1)" ;;
esac
# The system takes the new stratum at its next clock update.
at_stratum_13() {
    reply=$("$probe" 127.0.0.1 123 4) || return 1
    case "$reply" in *" stratum=13 "*) return 0 ;; esac
    return 1
}
wait_until 60 at_stratum_13 || fail "not answering at stratum 13: ${reply:-none}"

# Debugging values (39), 332 octets: eight values (the first six signed),
# no sample times asked for.
"$privreq" -t 2000 127.0.0.1 39 4 7f7f0100 >"$work/bug.out" 2>&1 || fail "no answer to 39"
grep -q '^seq=0 more=0 err=0 .* nitems=1 itemsize=332$' "$work/bug.out" ||
    fail "clock debugging: $(cat "$work/bug.out")"
info=$(sed -n 's/^  //p' "$work/bug.out")
[ "$(field 0 4)" = 7f7f0100 ] || fail "debug address $(field 0 4)"
[ "$(field 4 1)" = 08 ] && [ "$(field 5 1)" = 00 ] || fail "debug counts $(field 4 2)"
[ "$(field 6 2)" = 003f ] || fail "signed values $(field 6 2)"
[ "$(field 8 4)" = fffffffc ] || fail "signed times $(field 8 4)"
# The local clock decodes no time code: its year, day, ... are 0; the ring's
# newest slot has moved with every poll.
[ "$(field 12 28)" = "$(printf '%056d' 0)" ] || fail "decoded time values $(field 12 28)"
[ "$(field 40 4)" != 00000000 ] || fail "ring slot not moving"

stop_daemon
echo "refclock_local: all checks passed"
