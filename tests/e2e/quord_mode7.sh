#!/bin/sh
# Private (mode-7) requests to a running daemon on loopback: every
# information request with no association, with one added and removed by
# authenticated configuration requests, and with forty servers in a
# namespace of the test's own (replies split over several packets with the
# more bit); every error code; the drop tests;
# signed requests in the packed and the fixed-size form; a request key
# request without its item refused; a stale, a future and a replayed
# configuration request refused; and no answer at all without
# "enable mode7".
set -eu
. "$(dirname "$0")/lib/quord_e2e.sh"
privreq="$QUOR_BUILD/tests/privreq/privreq"
log="$work/quord.log"
logs="quord.log quord.out out"

printf '1 MD5 request-secret\n2 MD5 other-secret\n' >"$work/keys"
chmod 600 "$work/keys"
conf() {
    cat <<CONF
keys "$work/keys"
trustedkey 1 2
requestkey 1
CONF
}

# ask [OPTION...] CODE [ITEMSIZE [HEX...]]: one request to 127.0.0.1, its
# answer in $work/out; the request's exit status is kept in asked.
ask() {
    asked=0
    _a_opts=
    while [ $# -gt 0 ]; do
        case $1 in
        -*) _a_opts="$_a_opts $1 $2"; shift 2 ;;
        *) break ;;
        esac
    done
    # shellcheck disable=SC2086 # options are words
    "$privreq" -t 1500 $_a_opts 127.0.0.1 "$@" >"$work/out" 2>&1 || asked=$?
}
signed() { ask -k "$work/keys" -K 1 "$@"; }
# Fields of the answer: the error of its first packet, its packets, its
# items, its packets with the more bit.
err() { sed -n '1s/.* err=\([0-9]*\) .*/\1/p' "$work/out"; }
packets() { grep -c '^seq=' "$work/out" || true; }
items() { grep -c '^  ' "$work/out" || true; }
more_packets() { grep -c '^seq=.* more=1 ' "$work/out" || true; }
expect_err() { # CODE WHAT
    [ "$asked" -eq 0 ] || fail "$2: no answer"
    [ "$(packets)" -eq 1 ] && [ "$(err)" = "$1" ] && [ "$(items)" -eq 0 ] ||
        fail "$2: wanted error $1, got $(head -n 1 "$work/out")"
}
expect_items() { # COUNT ITEMSIZE WHAT
    [ "$asked" -eq 0 ] || fail "$3: no answer"
    [ "$(err)" = 0 ] && [ "$(items)" -eq "$1" ] || fail "$3: wanted $1 items, got $(items)"
    grep '^seq=' "$work/out" | grep -qv " itemsize=$2\$" && fail "$3: item size not $2"
    return 0
}
zeros() { printf "%0$(($1 * 2))d" 0; }

# ---- a daemon with no association ----

conf >"$work/quord.conf"
printf 'enable mode7\nlogconfig +sysevents\n' >>"$work/quord.conf"
start_daemon "$log" "$work/quord.out" -c "$work/quord.conf" || fail "daemon did not start"
wait_for "$log" "127.0.0.1:123" || fail "not listening on 127.0.0.1"

peer_item="7f000001007b0000$(zeros 24)" # 127.0.0.1 port 123, current form
peer_item_old="7f000001007b0000"
clock_item="7f7f1400" # 127.127.20.0

info_requests() { # WHAT: the requests whose answer does not depend on associations
    for spec in "4 80" "5 44" "6 40" "7 148" "8 24" "9 16" "28 36" "34 60"; do
        set -- $spec
        ask "$1"
        expect_items 1 "$2" "request $1 ($WHAT)"
        ask -i 2 "$1"
        [ "$(err)" = 0 ] || fail "old-form request $1 ($WHAT)"
    done
    ask 16
    [ "$(err)" = 0 ] && [ "$(items)" -ge 2 ] || fail "restrictions ($WHAT)"
    ask 29
    expect_err 4 "traps ($WHAT)"
    ask 38
    [ "$asked" -eq 0 ] && [ "$(packets)" -eq 1 ] || fail "kernel information ($WHAT)"
    case $(err) in 0 | 4) ;; *) fail "kernel information: error $(err)" ;; esac
    for code in 36 39; do
        ask "$code" 4 "$clock_item"
        expect_err 4 "clock request $code ($WHAT)"
    done
    for code in 20 42; do
        ask "$code"
        expect_err 4 "monitor list $code ($WHAT)"
    done
    signed 44
    [ "$(err)" = 0 ] && [ "$(items)" -ge 2 ] || fail "endpoints ($WHAT)"
    grep -q '^  7f000001' "$work/out" || fail "endpoints without 127.0.0.1 ($WHAT)"
    signed 45
    [ "$(err)" = 0 ] && [ "$(items)" -ge 2 ] || fail "rescan ($WHAT)"
}

WHAT="none"
info_requests
for code in 0 1; do
    ask "$code"
    expect_err 4 "list $code with none"
done
ask 2 32 "$peer_item"
expect_err 4 "peer information with none"
ask -i 2 3 8 "$peer_item_old"
expect_err 4 "peer statistics with none"

# ---- every error code ----

ask -i 1 4
expect_err 1 "implementation 1"
ask -i 0 4
expect_err 2 "universal request 4"
ask 14
expect_err 2 "request 14"
ask 2 16 "$peer_item"
expect_err 3 "peer information with 16-octet items"
ask 12 4 00000000
expect_err 3 "unsigned switch request without its tail"
signed 12 4 00000100
expect_err 3 "an unknown switch"
ask -k "$work/keys" -K 2 12 4 00000000
expect_err 7 "the wrong key"
signed 12 4 00000000
expect_err 0 "a signed request that changes nothing"
signed -F 216 12 4 00000000
expect_err 0 "the fixed-size form"
signed -F 217 12 4 00000000
expect_err 3 "a signed request of 217 octets"
grep -qF "process_private: bad pkt length 217" "$log" || fail "bad length not logged"
# A request that reads one item, sent without one (the fixed-size form
# pads it), is a format error; the request key stays, so configuration
# goes on.
signed -F 212 32 4
expect_err 3 "a request key request without its item"
grep -qF "set_request_keyid: err_nitems == 0" "$log" || fail "the missing item not logged"
signed 12 4 00000000
expect_err 0 "a signed request after the request key request without its item"

# The drop tests answer nothing, and are logged once a minute.
ask -v 5 4
[ "$asked" -eq 1 ] || fail "an answer to version 5"
ask -v 0 4
[ "$asked" -eq 1 ] || fail "an answer to version 0"
wait_for "$log" "process_private: drop test 3 failed, pkt from 127.0.0.1" ||
    fail "drop test not logged"
[ "$(grep -c 'drop test' "$log")" -eq 1 ] || fail "two drops logged within a minute"

# ---- one association, added and removed ----

conf_item="7f000001030406080000000000000000" # 127.0.0.1, client, version 4, polls 6 and 8
signed -w "$work/config.req" 10 168 "$conf_item"
expect_err 0 "configuring 127.0.0.1"
ask 0
expect_items 1 32 "list with one"
grep -q '^  7f000001007b0301' "$work/out" || fail "list item: $(sed -n 2p "$work/out")"
ask -i 2 0
expect_items 1 8 "old-form list with one"
ask 1
expect_items 1 72 "summary with one"
ask 2 32 "$peer_item"
expect_items 1 280 "peer information with one"
ask 3 32 "$peer_item"
expect_items 1 120 "peer statistics with one"
ask -i 2 3 8 "$peer_item_old"
expect_items 1 80 "old-form peer statistics with one"
signed 22 24 7f000001
expect_err 0 "resetting the association's counters"
WHAT="one"
info_requests

# Configuring it again is no data; removing something else changes nothing.
signed 10 168 "$conf_item"
expect_err 4 "configuring 127.0.0.1 twice"
signed 11 24 7f000001 7f000009
expect_err 4 "removing an unknown association"
ask 0
expect_items 1 32 "list after a refused removal"

# Stale and future requests are refused.
signed -s -11 11 24 7f000001
expect_err 7 "a request 11 s old"
signed -s 11 11 24 7f000001
expect_err 7 "a request 11 s ahead"
signed 11 24 7f000001 7f000001
expect_err 0 "removing 127.0.0.1 (named twice)"
ask 0
expect_err 4 "list after the removal"

# The configuration request, sent again once its time stamp is stale.
sleep 11
ask -r "$work/config.req" 10
expect_err 7 "the replayed configuration request"
ask 0
expect_err 4 "list after the replay"
stop_daemon

# ---- forty associations ----

# Their servers' addresses are in a namespace of this script's own, over a
# veth pair whose other end (10.127.0.1) is the daemon's; nothing answers
# there.
cleanup() { ip netns del qm7_s 2>/dev/null || true; }
ip netns add qm7_s
ip link add qm70 type veth peer name qm71
ip link set qm71 netns qm7_s
ip addr add 10.127.0.1/24 dev qm70
ip link set qm70 up
ip -n qm7_s link set lo up
ip -n qm7_s link set qm71 up
conf >"$work/quord.conf"
echo "enable mode7" >>"$work/quord.conf"
i=10
while [ "$i" -lt 50 ]; do
    ip -n qm7_s addr add "10.127.0.$i/24" dev qm71
    echo "server 10.127.0.$i" >>"$work/quord.conf"
    i=$((i + 1))
done
start_daemon "$log" "$work/quord.out" -c "$work/quord.conf" || fail "daemon did not start"
wait_for "$log" "10.127.0.1:123" || fail "not listening on 10.127.0.1 (forty)"

ask 0
expect_items 40 32 "list of forty"
[ "$(packets)" -eq 3 ] && [ "$(more_packets)" -eq 2 ] || fail "list of forty: $(packets) packets"
ask -i 2 0
expect_items 40 8 "old-form list of forty"
[ "$(packets)" -eq 1 ] || fail "old-form list of forty in $(packets) packets"
ask 1
expect_items 40 72 "summary of forty"
[ "$(packets)" -eq 7 ] && [ "$(more_packets)" -eq 6 ] || fail "summary of forty: $(packets) packets"
# Sequence numbers 0 to 6, the more bit on all but the last.
seqs=$(sed -n 's/^seq=\([0-9]*\) .*/\1/p' "$work/out" | tr '\n' ' ')
[ "$seqs" = "0 1 2 3 4 5 6 " ] || fail "summary sequence numbers: $seqs"
grep '^seq=6 ' "$work/out" | grep -q ' more=0 ' || fail "the last packet has the more bit"

# Five associations asked at once: one 280-octet item a packet.
five=
for a in 0a 0b 0c 0d 63; do five="$five 0a7f00${a}007b0000$(zeros 24)"; done
# shellcheck disable=SC2086 # one item a word
ask 2 32 $five
expect_items 4 280 "peer information for five addresses, one unknown"
[ "$(packets)" -eq 4 ] && [ "$(more_packets)" -eq 3 ] || fail "peer information: $(packets) packets"
# shellcheck disable=SC2086
ask 3 32 $five
expect_items 4 120 "peer statistics for five addresses"
WHAT="forty"
info_requests
stop_daemon

# ---- without "enable mode7" ----

conf >"$work/quord.conf"
start_daemon "$log" "$work/quord.out" -c "$work/quord.conf" || fail "daemon did not start"
wait_for "$log" "127.0.0.1:123" || fail "not listening on 127.0.0.1 (no mode 7)"
for code in 4 0; do
    ask "$code"
    [ "$asked" -eq 1 ] || fail "an answer to request $code without enable mode7"
done
signed 12 4 00000000
[ "$asked" -eq 1 ] || fail "an answer to a signed request without enable mode7"
stop_daemon
echo "quord_mode7: all checks passed"
