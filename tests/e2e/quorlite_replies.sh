#!/bin/sh
# quorlite against a scripted responder on 127.0.0.1:123: the request it
# sends, the result line (stratum, distance, decimals), the replies it
# refuses, Kiss-o'-Death remembered in its file, time-outs and exit
# statuses, authenticated requests and replies (MD5 and SHA1), several
# names and the duplicate messages. Every run gets -K with a file of this
# run's own.
set -eu
. "$(dirname "$0")/lib/quord_e2e.sh"
. "$(dirname "$0")/lib/quorlite_e2e.sh"
responder="$QUOR_BUILD/tests/ntpresponder/ntpresponder"
logs="*.out *.err requests"
rpid=
cleanup() {
    [ -n "$rpid" ] && kill "$rpid" 2>/dev/null || true
    umount /etc/hosts 2>/dev/null || true
}

# respond REPLY...: the responder with these replies, its requests logged
# in $work/requests (emptied first).
respond() {
    if [ -n "$rpid" ]; then
        kill "$rpid" 2>/dev/null || true
        wait "$rpid" 2>/dev/null || true
    fi
    rm -f "$work/ready"
    : >"$work/requests"
    "$responder" -l "$work/requests" -r "$work/ready" -k "${check_key:-md5:1:x}" "$@" \
        >"$work/responder.out" 2>&1 &
    rpid=$!
    wait_until 10 test -e "$work/ready" || fail "the responder did not start"
}
expect_status() {
    [ "$status" -eq "$1" ] || fail "$2: exit status $status, not $1"
}
err_has() { grep -Fq -- "$2" "$work/$1.err" || fail "$1: stderr lacks $2"; }
result="^$stamp \([+-][0-9]{4}\) "

# The request: leap 3, the version asked for, client mode, stratum 0, poll 8.
respond "stratum=3"
lite plain 127.0.0.1
expect_status 0 "a plain query"
has plain "${result}[+-][0-9]+\.[0-9]{6} \+/- [0-9.]+ 127\.0\.0\.1 s3\$"
grep -qx "len=48 li=3 vn=4 mode=3 stratum=0 poll=8 keyid=- mac=none from=127\.0\.0\.1:[0-9]*" "$work/requests" ||
    fail "request: $(cat "$work/requests")"
lite version3 -o 3 127.0.0.1
grep -q "^len=48 li=3 vn=3 mode=3 " "$work/requests" || fail "no version 3 request"

# The decimals follow the precision; the distance is (|t21 + t34| + root
# delay) / 3 + root dispersion + 15 us.
respond "stratum=5,precision=-10,rootdelay=0.375,rootdisp=0.125"
lite decimals 127.0.0.1
has decimals "${result}[+-][0-9]+\.[0-9]{3} \+/- 0\.25[0-9]{4} 127\.0\.0\.1 s5\$"
# Replies without a time: stratum 0 that is no kiss, a transmit time of
# 0. Each is refused, and the good reply after them is taken.
respond "stratum=0,refid=LOCL" "stratum=0,refid=" "transmit=zero" "stratum=3"
lite no_time 127.0.0.1
expect_status 0 "replies without a time, then a good one"
err_has no_time "sock_cb: 127.0.0.1 unspecified stratum, skipping this reply"
err_has no_time "sock_cb: 127.0.0.1 transmit time 0, skipping this reply"
[ "$(grep -Ec "$result" "$work/no_time.out")" -eq 1 ] || fail "no_time: not one result"
has no_time "${result}.* 127\.0\.0\.1 s3\$"
respond "precision=0,rootdisp=1"
lite coarse 127.0.0.1
has coarse "${result}[+-][0-9]+ \+/- 1\.0[0-9]{5} 127\.0\.0\.1 s2\$"

# Replies that do not answer: wrong length, wrong version or mode, not
# synchronized. Each leaves the query to time out.
for bad in "length=49:Incredible packet length: 49" "length=56:Incredible packet length: 56" \
    "version=5:Packet shows wrong version (5)" "mode=3:mode 3 stratum 2" \
    "leap=3:127.0.0.1 not in sync, skipping this server" \
    "origin=wrong:127.0.0.1 response org expected to match sent xmt"; do
    respond "${bad%%:*}"
    lite bad -t 1 127.0.0.1
    expect_status 0 "${bad%%:*}"
    err_has bad "${bad#*:}"
    hasnt bad "$result"
done
# A symmetric-passive reply is taken; a reply from another source port of
# the queried address too.
respond "mode=2"
lite passive 127.0.0.1
has passive "${result}.* 127\.0\.0\.1 s2\$"
respond "srcport=1230"
lite srcport 127.0.0.1
has srcport "${result}.* 127\.0\.0\.1 s2\$"

# A silent server: the time-out line; status 1 when the clock was to be
# set, 0 when not.
respond none
lite silent -t 1 127.0.0.1
expect_status 0 "a silent server, nothing to set"
has silent "^127\.0\.0\.1 no UCST response after 1 seconds\$"
lite silent_s -t 1 -s 127.0.0.1
expect_status 1 "a silent server with -s"
has silent_s "^127\.0\.0\.1 no UCST response after 1 seconds\$"

# A broadcast name is looked up and counted, never asked: the run ends
# once the time-out has passed.
respond "stratum=2"
lite bcast -t 1 -b 127.0.0.1
expect_status 0 "a broadcast name"
hasnt bcast "$result"
[ ! -s "$work/requests" ] || fail "a request went to a broadcast name"
# With debug traces (and libevent's debug mode): the same exchange.
lite debug -d 127.0.0.1
expect_status 0 "a debug run"
has debug "${result}.* 127\.0\.0\.1 s2\$"
has debug "^Packet sent\.\$"

# In the sandbox the clock cannot be set: the refusal and status 1.
respond "offset=0.6"
lite step_refused -S 127.0.0.1
expect_status 1 "a refused step"
err_has step_refused "step-systime: Operation not permitted"
has step_refused "${result}\+0\.[56][0-9]{5} .* 127\.0\.0\.1 s2\$"
lite slew_refused -s 127.0.0.1
expect_status 1 "a refused slew"
err_has slew_refused "adj_systime: Operation not permitted"

# Kiss-o'-Death: RATE is not remembered; a DENY that does not answer our
# request is ignored and the real answer taken; a DENY that does is
# recorded, and the next run skips the address.
respond "stratum=0,refid=RATE"
lite rate -t 1 127.0.0.1
hasnt rate "$result"
[ ! -s "$kod" ] || fail "RATE was recorded: $(cat "$kod")"
respond "stratum=0,refid=DENY,origin=wrong" "stratum=2"
lite forged_deny 127.0.0.1
has forged_deny "${result}.* 127\.0\.0\.1 s2\$"
[ ! -s "$kod" ] || fail "a forged DENY was recorded: $(cat "$kod")"
respond "stratum=0,refid=DENY"
lite deny -t 1 127.0.0.1
grep -q "KOD code DENY from 127.0.0.1 127.0.0.1" "$work/deny.out" || fail "no KoD warning"
grep -Eq '^[0-9a-f]{16} DENY 127\.0\.0\.1$' "$kod" || fail "DENY not recorded: $(cat "$kod")"
respond "stratum=2"
lite skipped -t 1 127.0.0.1
expect_status 0 "a server that sent DENY"
has skipped "^prior KoD for 127\.0\.0\.1, skipping\.\$"
hasnt skipped "$result"
[ ! -s "$work/requests" ] || fail "a request went to a server that sent DENY"
# Entries never expire: a kiss of 2022 still keeps the server away.
printf '0000000063a1b2c3 DENY 127.0.0.1\n' >"$kod"
: >"$work/requests"
lite aged -t 1 127.0.0.1
has aged "^prior KoD for 127\.0\.0\.1, skipping\.\$"
[ ! -s "$work/requests" ] || fail "a request went to a server that sent DENY in 2022"
: >"$kod"

# Authentication: requests carry the key's MAC (68 octets for MD5, 72 for
# SHA1); only a reply whose MAC verifies is taken.
sha1key=0123456789abcdef0123456789abcdef01234567
printf '# keys\n1 MD5 md5secret\n2 SHA1 %s\n' "$sha1key" >"$work/keys"
check_key=md5:1:md5secret
respond "mac=md5,keyid=1,key=md5secret"
lite md5 -a 1 -k "$work/keys" 127.0.0.1
expect_status 0 "an MD5 exchange"
has md5 "${result}.* 127\.0\.0\.1 s2\$"
grep -qx "len=68 li=3 vn=4 mode=3 stratum=0 poll=8 keyid=1 mac=ok from=127\.0\.0\.1:[0-9]*" "$work/requests" ||
    fail "MD5 request: $(cat "$work/requests")"
check_key=sha1:2:$sha1key
respond "mac=sha1,keyid=2,key=$sha1key"
lite sha1 -a 2 -k "$work/keys" 127.0.0.1
has sha1 "${result}.* 127\.0\.0\.1 s2\$"
grep -q "^len=72 .* keyid=2 mac=ok from=127\.0\.0\.1:[0-9]*\$" "$work/requests" || fail "SHA1 request: $(cat "$work/requests")"
check_key=md5:1:md5secret
# A forged MAC, then the real answer: the forgery is refused and does not
# end the query.
respond "mac=md5,keyid=1,key=md5secret,badmac=1"
lite forged_mac -t 1 -a 1 -k "$work/keys" 127.0.0.1
hasnt forged_mac "$result"
has forged_mac "^127\.0\.0\.1 no UCST response after 1 seconds\$"
respond "mac=md5,keyid=1,key=md5secret,badmac=1" "mac=md5,keyid=1,key=md5secret"
lite forged_then_real -a 1 -k "$work/keys" 127.0.0.1
has forged_then_real "${result}.* 127\.0\.0\.1 s2\$"
# Without a MAC, with -a: refused.
respond "stratum=2"
lite no_mac -t 1 -a 1 -k "$work/keys" 127.0.0.1
hasnt no_mac "$result"

# Several names: without --wait the first result ends the run; with it,
# every query is answered or timed out. Two names of one address: the
# second is dropped.
printf '127.0.0.1 localhost\n127.0.0.1 ntp-a.test\n127.0.0.1 ntp-b.test\n127.0.0.2 ntp-c.test\n' \
    >"$work/hosts"
mount --bind "$work/hosts" /etc/hosts || fail "cannot mount the hosts file"
respond "stratum=2"
lite names --wait -t 2 ntp-a.test ntp-b.test ntp-c.test
has names "${result}.* ntp-(a|b)\.test 127\.0\.0\.1 s2\$"
# The lookups finish in any order: either name may be the one dropped.
has names "^127\.0\.0\.1:123 ntp-(a|b)\.test duplicate address from ntp-(a|b)\.test ignored\.\$"
has names "^ntp-c\.test 127\.0\.0\.2 no UCST response after 2 seconds\$"
lite same --wait ntp-a.test NTP-A.TEST
has same "^127\.0\.0\.1:123 (ntp-a\.test|NTP-A\.TEST), duplicate address ignored\.\$"
lite first 127.0.0.1 127.0.0.2
expect_status 0 "two servers, one answers"
[ "$(grep -Ec "$result" "$work/first.out")" -eq 1 ] || fail "first: not exactly one result"
hasnt first "no UCST response"

# A name that does not resolve.
lite unknown -t 1 no-such-name.invalid
err_has unknown "no-such-name.invalid lookup error"

# No host at all: status 64, before the KoD file or the keys are read.
status=0
"$lite" -d -K "$work/new-kod" -k "$work/nokeys" >"$work/none.out" 2>"$work/none.err" || status=$?
expect_status 64 "no host"
has none "^quorlite: Must supply at least one of -b hostname, -c hostname, or hostname\.\$"
hasnt none "KoD|auth_init"
[ ! -e "$work/new-kod" ] || fail "the KoD file was made before the host check"
echo "quorlite_replies: all checks passed"
