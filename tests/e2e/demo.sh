#!/bin/sh
# make demo's script ends by itself with status 0 and shows what the
# daemons did, not what it wrote for them: the configuration as the client
# saved it, each daemon's log line for line as the daemon wrote it (from
# its start to its exit), the client's statistics lines, and no drift file
# while the client has written none (the one the script writes before the
# start is not shown).
. "$(dirname "$0")/lib/quord_e2e.sh"
logs="demo.out"
status=0
DEMO_SECONDS=12 timeout 150 /bin/sh "$QUOR_SOURCE/tools/demo" >"$work/demo.out" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "the demo exited with status $status"
# section NAME: the lines of one "=== NAME" section.
section() { awk -v h="=== $1" '$0 == h { f = 1; next } /^=== / { f = 0 } f && NF' "$work/demo.out"; }

section "the client's configuration as it understood it (--saveconfigquit)" |
    grep -q '^server 10.123.0.1 ' || fail "no saved client configuration"
# Every line that differs from the example is listed, and nothing else.
section "the client's configuration: examples/quord.conf with these lines changed" >"$work/changed"
grep -v '^  [-+] ' "$work/changed" && fail "the changed lines' section has other lines"
for line in '- server 192.0.2.10 iburst' '- driftfile "/var/lib/quor/quord.drift"' '- statsdir "/var/log/quor/"' \
    '- keys "/etc/quor/quor.keys"' '+ server 10.123.0.1 iburst minpoll 3 maxpoll 3'; do
    grep -qxF "  $line" "$work/changed" || fail "the changed lines do not list: $line"
done
[ "$(grep -c '^  -' "$work/changed")" -eq 6 ] || fail "not six lines of the example changed: $(cat "$work/changed")"
[ "$(grep -c '^  +' "$work/changed")" -eq 4 ] || fail "not four lines put in: $(cat "$work/changed")"
for who in server client; do
    section "$who log" >"$work/$who.log"
    grep -q ': quord .*: Starting$' "$work/$who.log" || fail "the $who log has no start"
    grep -q ': quord exiting on signal 15 (Terminated)$' "$work/$who.log" || fail "the $who log has no exit"
    other=$(grep -Ev '^[0-9]{1,2} [A-Z][a-z]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} quord\[[0-9]+\]: ' "$work/$who.log" || true)
    [ -z "$other" ] || fail "the $who log section has lines the daemon did not write: $other"
done
section "client statistics" | grep -q '^--- peerstats\.' || fail "no peer statistics"
section "client statistics" | grep -q ' 10\.123\.0\.1 ' || fail "no peer statistics line for the server"
drift=$(section "client drift file")
case "$drift" in
"  (not written by the client during this run"*) ;;
*) fail "the drift file section shows: $drift" ;;
esac
