#!/bin/sh
# quorquery against a client quord that synchronizes to a server quord in a
# network namespace of its own (10.127.0.1 and fd7f::1 on a veth pair; the
# client, on the simulated clock, has 10.127.0.2 and fd7f::2). Once the
# client has a system peer: the association and peers tables (both
# families, the opeers flavour, two hosts), remote configuration (a server
# added and then listed, a syntax error and its caret, a file line by line,
# saveconfig into the saveconfigdir), the interface and restriction lists,
# every counter table and pstats. Each line is checked against its format.
set -eu
. "$(dirname "$0")/lib/quord_e2e.sh"
. "$(dirname "$0")/lib/quorquery_e2e.sh"
lib="$QUOR_BUILD/tests/simclock/libsimclock.so"
logs="*.log *.out"
server_pid=
cleanup() {
    for p in $pid $server_pid; do kill -9 "$p" 2>/dev/null || true; done
    ip netns del qq_ps 2>/dev/null || true
    ip netns del qq_pc 2>/dev/null || true
}
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0"

ip netns add qq_ps
ip netns add qq_pc
veth_link qq_ps qqps0 10.127.0.1/24 qq_pc qqpc0 10.127.0.2/24
ip -n qq_ps addr add fd7f::1/64 dev qqps0 nodad
ip -n qq_pc addr add fd7f::2/64 dev qqpc0 nodad

cat >"$work/server.conf" <<CONF
tos orphan 5 orphanwait 0
restrict default nomodify notrap nopeer
rlimit memlock 0
CONF
ip netns exec qq_ps "$quord" -n -c "$work/server.conf" -l "$work/server.log" >"$work/server.out" 2>&1 &
server_pid=$!

write_keys "$work/keys"
mkdir -p "$work/save"
cat >"$work/client.conf" <<CONF
server 10.127.0.1 iburst minpoll 4 maxpoll 4
server fd7f::1 iburst minpoll 4 maxpoll 4
keys $work/keys
trustedkey 1
controlkey 1
saveconfigdir $work/save/
restrict default nomodify notrap nopeer
restrict 10.127.0.0 mask 255.255.255.0 nomodify
restrict 127.0.0.1
rlimit memlock 0
CONF
SIMCLOCK_OFFSET=0.01 SIMCLOCK_STATE="$work/clock" LD_PRELOAD="$lib" \
    ip netns exec qq_pc "$quord" -n -c "$work/client.conf" -l "$work/client.log" >"$work/client.out" 2>&1 &
pid=$!

q() { ip netns exec qq_pc "$qq" -n "$@"; }
qk() { q -c "keyid 1" -c "passwd secret" "$@" 2>&1 | grep -v 'can be seen by other users'; }
# A system peer may be chosen from one server's first answer before the
# other has answered: both at stratum 5 as well.
synchronized() {
    q -c peers 127.0.0.1 >"$work/ready.out" 2>&1 || return 1
    grep -q '^\*' "$work/ready.out" && [ "$(grep -c ' 5 u ' "$work/ready.out")" -eq 2 ]
}
wait_until 150 synchronized || fail "no system peer and both servers answering after 150 s: $(cat "$work/ready.out")"

PEERS_HEAD='     remote           refid      st t when poll reach   delay   offset  jitter'
OPEERS_HEAD='     remote           local      st t when poll reach   delay   offset    disp'
EQ78='=============================================================================='
# Delay, offset and jitter (or dispersion) in milliseconds with three
# decimals, cut to 7 characters: a peer with a single sample has a
# dispersion of seconds, shown as 1937.51.
ms='(-?[0-9]+\.[0-9]{3}|[-0-9][0-9.]{6})'
times='( +[0-9]+| +[0-9]+[mhd]| +-) +16 +[0-7]{1,3} +'"$ms +$ms +$ms"
V4ROW="[ x.+#*o-]10\.127\.0\.1 +\.?[A-Z0-9.]+\.? +5 u$times"
V6ROW="[ x.+#*o-]fd7f::1 +\.?[A-Z0-9.]+\.? +5 u$times"

# The associations: both configured and reachable.
q -c associations 127.0.0.1 >"$work/assoc.out" 2>&1
arow='  [12] +[0-9]+  [0-9a-f]{4}   yes   yes  none +[a-z.]+ +[a-z_]* +[0-9]+'
expect "$work/assoc.out" '' 'ind assid status  conf reach auth condition  last_event cnt' \
    '===========================================================' "$arow" "$arow"
grep -q 'sys.peer' "$work/assoc.out" || fail "no sys.peer condition: $(cat "$work/assoc.out")"
# The same table: the status words change with each new sample (every 2 s
# in the first burst), so a pair that an event fell between is read again.
same_as_lassociations() {
    q -c associations 127.0.0.1 >"$work/assoc2.out" 2>&1
    q -c lassociations 127.0.0.1 >"$work/lassoc.out" 2>&1
    cmp -s "$work/assoc2.out" "$work/lassoc.out"
}
wait_until 60 same_as_lassociations || fail "lassociations differs: $(cat "$work/assoc2.out" "$work/lassoc.out")"

# The peers table, both families and each alone.
q -c peers 127.0.0.1 >"$work/peers.out" 2>&1
expect "$work/peers.out" "$PEERS_HEAD" "$EQ78" "$V4ROW|$V6ROW" "$V4ROW|$V6ROW"
grep -q '^\*' "$work/peers.out" || fail "no tally * for the system peer"
q -c "peers -4" 127.0.0.1 >"$work/peers4.out" 2>&1
expect "$work/peers4.out" "$PEERS_HEAD" "$EQ78" "$V4ROW"
q -c "peers -6" 127.0.0.1 >"$work/peers6.out" 2>&1
expect "$work/peers6.out" "$PEERS_HEAD" "$EQ78" "$V6ROW"
q -c "opeers -4" 127.0.0.1 >"$work/opeers.out" 2>&1
expect "$work/opeers.out" "$OPEERS_HEAD" "$EQ78" \
    "[ x.+#*o-]10\.127\.0\.1 +10\.127\.0\.2 +5 u$times"

# Two hosts: the server column, 10 characters for 10.127.0.1; the server
# itself has no associations.
q -c peers 127.0.0.1 10.127.0.1 >"$work/two.out" 2>&1
expect "$work/two.out" "server \(lo $PEERS_HEAD" "=$EQ78=*" \
    "(10\.127\.0\.2|fd7f::2   ) ($V4ROW|$V6ROW)" "(10\.127\.0\.2|fd7f::2   ) ($V4ROW|$V6ROW)" \
    "server=10.127.0.1 No association ID's returned"

# Remote configuration: a server added shows in the associations.
qk -c ":config server 10.127.0.9" 127.0.0.1 >"$work/config.out"
expect "$work/config.out" 'Config Succeeded'
q -c associations 127.0.0.1 >"$work/assoc3.out" 2>&1
grep -Eq '^  3 +[0-9]+  [0-9a-f]{4}   yes    no  none' "$work/assoc3.out" ||
    fail "the new server is not listed: $(cat "$work/assoc3.out")"
qk -c ":config server junk here" 127.0.0.1 >"$work/syntax.out"
expect "$work/syntax.out" 'server junk here' '____________\^' 'column 13 syntax error.*'
printf 'server 10.127.0.10\nrestrict 10.127.0.11 nomodify' >"$work/more.conf"
qk -c "config-from-file $work/more.conf" 127.0.0.1 >"$work/fromfile.out"
expect "$work/fromfile.out" 'Sending configuration file, one line at a time.' \
    'Line No: 1 Config Succeeded: server 10.127.0.10' 'Line No: 2 Config Succeeded: restrict 10.127.0.11 nomodify' \
    'Done sending file'
# Each request with the control key is logged, however close together.
for text in 'server 10.127.0.9' 'server junk here' 'server 10.127.0.10' 'restrict 10.127.0.11 nomodify'; do
    grep -qF "127.0.0.1 config: $text" "$work/client.log" || fail "remote config '$text' not logged"
done
grep -Eq '[0-9]+ error in 127\.0\.0\.1 config$' "$work/client.log" || fail "the error count of a remote config not logged"
qk -c "saveconfig saved.conf" 127.0.0.1 >"$work/save.out"
[ -f "$work/save/saved.conf" ] || fail "saveconfig wrote no file: $(cat "$work/save.out")"
grep -q 'server 10.127.0.9' "$work/save/saved.conf" || fail "the saved configuration lacks the added server"
grep -q 'saved.conf' "$work/save.out" || fail "saveconfig: $(cat "$work/save.out")"

# The interface and restriction lists.
qk -c ifstats 127.0.0.1 >"$work/ifstats.out"
expect_head() { # FILE N: the first N lines are the header lines given
    _h_file=$1
    shift
    _h_n=0
    for _h_line in "$@"; do
        _h_n=$((_h_n + 1))
        [ "$(sed -n "${_h_n}p" "$_h_file")" = "$_h_line" ] || fail "$_h_file header line $_h_n: $(sed -n "${_h_n}p" "$_h_file")"
    done
}
expect_head "$work/ifstats.out" '    interface name                                        send' \
    ' #  address/broadcast     drop flag ttl mc received sent failed peers   uptime' "$EQ78"
sed 1,3d "$work/ifstats.out" | grep -Evx '( +[0-9]+ [^ ]+ +[.D] +[0-9a-f]+ +[0-9]+ +[0-9]+ +[0-9]+ +[0-9]+ +[0-9]+ +[0-9]+ +[0-9]+|    [^ ]+)' >"$work/ifbad" &&
    fail "ifstats lines out of format: $(cat "$work/ifbad")"
grep -Eq '^    10\.127\.0\.2:123$' "$work/ifstats.out" || fail "ifstats lacks 10.127.0.2"
qk -c reslist 127.0.0.1 >"$work/reslist.out"
expect_head "$work/reslist.out" '   hits    addr/prefix or addr mask' '           restrictions' "$EQ78"
grep -Eq '^ +[0-9]+ 10\.127\.0\.0/24$' "$work/reslist.out" || fail "reslist lacks 10.127.0.0/24: $(cat "$work/reslist.out")"
grep -Eq '^ +[0-9]+ 10\.127\.0\.11/32$' "$work/reslist.out" || fail "reslist lacks the restriction configured"

# The counter tables: exactly these labels, in this order.
labels() { # COMMAND LABEL...: the output's lines begin with these labels and two blanks
    _l_cmd=$1
    shift
    q -c "$_l_cmd" 127.0.0.1 >"$work/$_l_cmd.out" 2>&1
    sed '/^associd=/d' "$work/$_l_cmd.out" >"$work/$_l_cmd.rows"
    [ "$(wc -l <"$work/$_l_cmd.rows")" -eq $# ] || fail "$_l_cmd: $(cat "$work/$_l_cmd.out")"
    _l_n=0
    for _l_label in "$@"; do
        _l_n=$((_l_n + 1))
        case "$(sed -n "${_l_n}p" "$work/$_l_cmd.rows")" in
        "$_l_label  "?*) ;;
        *) fail "$_l_cmd line $_l_n: '$(sed -n "${_l_n}p" "$work/$_l_cmd.rows")', not '$_l_label'" ;;
        esac
    done
}
labels sysinfo "system peer:      " "system peer mode: " "leap indicator:   " "stratum:          " \
    "log2 precision:   " "root delay:       " "root dispersion:  " "reference ID:     " \
    "reference time:   " "system jitter:    " "clock jitter:     " "clock wander:     " \
    "broadcast delay:  " "symm. auth. delay:"
head -1 "$work/sysinfo.out" | grep -Eqx 'associd=0 status=[0-9a-f]{4} .*,' || fail "sysinfo status line"
grep -Eqx 'system peer:        (10\.127\.0\.1:123|\[fd7f::1\]:123)' "$work/sysinfo.out" || fail "sysinfo system peer"
grep -qx 'system peer mode:   client' "$work/sysinfo.out" || fail "sysinfo mode"
grep -Eqx 'leap indicator:     [01]{2}' "$work/sysinfo.out" || fail "sysinfo leap"
labels sysstats "uptime:               " "sysstats reset:       " "packets received:     " \
    "current version:      " "older version:        " "bad length or format: " "authentication failed:" \
    "declined:             " "restricted:           " "rate limited:         " "KoD responses:        " \
    "processed for time:   "
labels kerninfo "pll offset:          " "pll frequency:       " "maximum error:       " \
    "estimated error:     " "kernel status:       " "pll time constant:   " "precision:           " \
    "frequency tolerance: " "pps frequency:       " "pps stability:       " "pps jitter:          " \
    "calibration interval " "calibration cycles:  " "jitter exceeded:     " "stability exceeded:  " \
    "calibration errors:  "
labels monstats "enabled:            " "addresses:          " "peak addresses:     " \
    "maximum addresses:  " "reclaim above count:" "reclaim older than: " "kilobytes:          " \
    "maximum kilobytes:  "
labels iostats "time since reset:     " "receive buffers:      " "free receive buffers: " \
    "used receive buffers: " "low water refills:    " "dropped packets:      " "ignored packets:      " \
    "received packets:     " "packets sent:         " "packet send failures: " "input wakeups:        " \
    "useful input wakeups: "
labels timerstats "time since reset:  " "timer overruns:    " "calls to transmit: "
labels authinfo "time since reset:" "stored keys:     " "free keys:       " "key lookups:     " \
    "keys not found:  " "uncached keys:   " "expired keys:    " "encryptions:     " "decryptions:     "
labels "pstats &1" "remote host:         " "local address:       " "time last received:  " \
    "time until next send:" "reachability change: " "packets sent:        " "packets received:    " \
    "bad authentication:  " "bogus origin:        " "duplicate:           " "bad dispersion:      " \
    "bad reference time:  " "candidate order:     "
grep -Eqx 'remote host:           (10\.127\.0\.1|\[fd7f::1\]):123' "$work/pstats &1.out" || fail "pstats remote host: $(cat "$work/pstats &1.out")"
q -c "pstats 0" 127.0.0.1 >"$work/pstats0.out" 2>&1
expect "$work/pstats0.out" '\*\*\*Invalid association ID 0 specified'
echo PASS
