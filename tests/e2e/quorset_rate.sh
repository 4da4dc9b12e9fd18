#!/bin/sh
# quorset against a daemon that limits the rate with Kiss-o'-Death: the
# rate kiss ends that server's run at once ("rate limit response"), while
# another server still gives all its samples.
set -eu
. "$(dirname "$0")/lib/quord_e2e.sh"
. "$(dirname "$0")/lib/quorset_e2e.sh"
logs="quord.log out err *.log"

start_orphan_daemon "restrict default limited kod nomodify notrap nopeer noquery" "discard minimum 4"
wait_for "$work/quord.log" "127.0.0.1:123" || fail "not listening on 127.0.0.1"
start_responder gps 127.0.0.2 offset=0.1

# Requests 1 s apart, where the daemon wants 4 s: it answers the first
# and kisses the second.
run_quorset -d -t 0.5 -p 4 127.0.0.1 127.0.0.2
expect_status 0 "a rate-limited daemon beside another server"
err_has "127.0.0.1 rate limit response from server."
# The daemon's record: two requests, one sample; the other server all four.
awk '/^server 127.0.0.1, port 123$/ { getline; getline; getline; print; exit }' "$work/out" |
    grep -qx "transmitted 2, in filter 1" || fail "the kissed server went on"
awk '/^server 127.0.0.2, port 123$/ { getline; getline; getline; print; exit }' "$work/out" |
    grep -qx "transmitted 4, in filter 4" || fail "the other server did not complete"
out_has "adjust time server 127.0.0.2 offset"
echo "quorset_rate: all checks passed"
