#!/bin/sh
# Reflection held back by "limited": under "restrict default limited kod
# notrap nomodify nopeer" one source's burst of 100 unsigned control reads,
# and of 100 private list_restrict requests, gets at most the burst of 64
# answers, while signed requests in the same second are answered; the
# refused ones are counted as rate limited. The checks themselves are
# tests/e2e/lib/query_rate.py.
set -eu
. "$(dirname "$0")/lib/quord_e2e.sh"
logs="quord.log quord.out"
qq="$QUOR_BUILD/quorquery/quorquery"
privreq="$QUOR_BUILD/tests/privreq/privreq"
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0"

printf '1 MD5 secret\n' >"$work/keys"
chmod 600 "$work/keys"
cat >"$work/quord.conf" <<CONF
keys "$work/keys"
trustedkey 1
controlkey 1
requestkey 1
enable mode7
restrict default limited kod notrap nomodify nopeer
server 192.0.2.1 minpoll 10
rlimit memlock 0
CONF
start_daemon "$work/quord.log" "$work/quord.out" -c "$work/quord.conf" || fail "daemon did not start"
wait_for "$work/quord.log" "127.0.0.1:123" || fail "not listening on 127.0.0.1"

checks() { /usr/bin/python3 "$QUOR_SOURCE/tests/e2e/lib/query_rate.py" "$1" "$qq" "$privreq" "$work/keys"; }
checks 6 || fail "mode 6 checks"
# The bucket drains at one request a second: a minute and more of quiet
# gives the whole burst back.
sleep 65
checks 7 || fail "mode 7 checks"

# What was refused is counted where rate-limited packets are; a signed
# request still gets through.
"$qq" -n -c "keyid 1" -c "passwd secret" -c "authenticate yes" -c sysstats 127.0.0.1 \
    >"$work/sysstats.out" 2>&1 || fail "sysstats: $(cat "$work/sysstats.out")"
limited=$(sed -n 's/^rate limited: *\([0-9]*\)$/\1/p' "$work/sysstats.out")
[ -n "$limited" ] && [ "$limited" -ge 72 ] || fail "rate limited: ${limited:-none}, not 72 or more"
kill -0 "$pid" || fail "daemon ended during the checks"
end_daemon TERM
[ "$status" -eq 0 ] || fail "exit status $status after SIGTERM"
echo "quord_query_rate: all checks passed"
