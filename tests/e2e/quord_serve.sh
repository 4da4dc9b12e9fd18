#!/bin/sh
# The daemon answers client requests on loopback: version 4 and version 3
# requests get server replies of their own version that echo the request's
# transmit time stamp; a truncated request gets none.
set -eu
. "$(dirname "$0")/lib/quord_e2e.sh"
probe="$QUOR_BUILD/tests/ntpprobe/ntpprobe"
udpsend="$QUOR_BUILD/tests/udpsend/udpsend"
log="$work/quord.log"
out="$work/quord.out"
logs="quord.log quord.out"

"$quord" -n -D 1 -l "$log" >"$out" 2>&1 &
pid=$!
wait_for "$log" "Listen normally on 3 lo 127.0.0.1:123" || fail "not listening on 127.0.0.1"
wait_for "$log" "Listen normally on 2 lo [::1]:123" || fail "not listening on ::1"

# An unsynchronized server: leap 3, stratum 0 on the wire, reference ID "INIT".
for target in "127.0.0.1 4" "127.0.0.1 3" "::1 4"; do
    set -- $target
    reply=$("$probe" "$1" 123 "$2") || fail "no reply to version $2 from $1"
    expect="len=48 leap=3 version=$2 mode=4 stratum=0 refid=494e4954 org_echoed=1 rec_le_xmt=1"
    [ "$reply" = "$expect" ] || fail "reply from $1 version $2: $reply"
done

# A truncated request is dropped, and the daemon still answers afterwards.
"$udpsend" 127.0.0.1 123 30 || fail "cannot send"
"$probe" 127.0.0.1 123 4 >/dev/null || fail "no reply after a truncated request"

end_daemon TERM
[ "$status" -eq 0 ] || fail "exit status $status after SIGTERM"
echo "quord_serve: all checks passed"
