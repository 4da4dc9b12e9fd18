#!/bin/sh
# quorset -a: requests signed with a key from the key file; a reply counts
# only with a good MAC under that key. A daemon and a scripted server that
# sign correctly are trusted, a forged MAC leaves its server untrusted, and
# an unknown key or a missing key file ends the run before any request.
set -eu
. "$(dirname "$0")/lib/quord_e2e.sh"
. "$(dirname "$0")/lib/quorset_e2e.sh"
logs="quord.log out err *.log"

printf '1 MD5 secret\n2 SHA1 0123456789abcdef0123456789abcdef01234567\n' >"$work/keys"
start_orphan_daemon "keys \"$work/keys\"" "trustedkey 1" \
    "restrict default nomodify notrap nopeer noquery"
wait_until 30 at_stratum_5 || fail "the daemon does not serve at stratum 5"
start_responder good 127.0.0.2 mac=md5,keyid=1,key=secret,offset=0.1
start_responder forged 127.0.0.3 mac=md5,keyid=1,key=secret,badmac=1,offset=0.1
start_responder plain 127.0.0.4 offset=0.1

# 1. Good MACs from the daemon and the scripted server: both authentic.
run_quorset -d -t 0.5 -p 2 -a 1 -k "$work/keys" 127.0.0.1 127.0.0.2
expect_status 0 "good MACs"
[ "$(grep -c "receive: authentication passed" "$work/out")" -eq 4 ] || fail "not four authentic replies"
out_lacks "receive: authentication failed"
out_lacks "Server is untrusted"
out_has "adjust time server 127.0.0.2 offset"
grep -q "^len=68 li=[0-9] vn=[0-9] mode=3 .* from=127\.0\.0\.1:[0-9]*$" "$work/good.log" ||
    fail "the request was not signed"
run_quorset -q -t 0.5 -p 1 -a 1 -k "$work/keys" 127.0.0.2
expect_status 0 "a good MAC with -q"
out_has "adjust time server 127.0.0.2 offset"

# 2. A forged MAC, and no MAC at all: untrusted, nothing suitable.
for addr in 127.0.0.3 127.0.0.4; do
    run_quorset -q -t 0.5 -p 1 -a 1 -k "$work/keys" "$addr"
    expect_status 1 "-a against $addr"
    err_has "no server suitable for synchronization found"
    run_quorset -d -t 0.5 -p 1 -a 1 -k "$work/keys" "$addr"
    expect_status 1 "-d -a against $addr"
    out_has "receive: authentication failed"
    out_has "$addr: Server dropped: Server is untrusted"
done

# 3. A key the file does not hold, and a missing file: status 1 before
# any request.
before=$(wc -l <"$work/good.log")
run_quorset -q -t 0.5 -a 9 -k "$work/keys" 127.0.0.2
expect_status 1 "an unknown key"
err_has "authentication key 9 unknown"
run_quorset -q -t 0.5 -a 1 -k "$work/none" 127.0.0.2
expect_status 1 "a missing key file"
err_has "no key file <$work/none>, exiting"
[ "$(wc -l <"$work/good.log")" -eq "$before" ] || fail "a request left despite the key error"
echo "quorset_auth: all checks passed"
