#!/bin/sh
# quorctl against running quord with mode 7 enabled, in network namespaces
# of their own joined by a veth pair: the first daemon (10.126.0.1) has
# eight servers that never answer (so the association lists take several
# packets), the second (10.126.0.2) none. Every display with none, one and
# many associations, each line against its format; both hosts in one run
# with -p; help, unknown and ambiguous commands, a redirect; then with the
# request key given by -c "keyid" and -c "passwd": an association added
# and removed, system flags, counters reset, restrictions, keys, traps, the
# interface list, a wrong password and the monitor list; last the second
# daemon with a single association, then with the local clock.
set -eu
. "$(dirname "$0")/lib/quord_e2e.sh"
qc="$QUOR_BUILD/quorctl/quorctl"
logs="*.log *.out *.err"
a_pid=
b_pid=
cleanup() {
    for p in $a_pid $b_pid; do kill -9 "$p" 2>/dev/null || true; done
    ip netns del qc_a 2>/dev/null || true
    ip netns del qc_b 2>/dev/null || true
}
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0"

ip netns add qc_a
ip netns add qc_b
veth_link qc_a qca0 10.126.0.1/24 qc_b qcb0 10.126.0.2/24
# The servers: addresses of the first daemon's subnet where nobody answers.
ip -n qc_a addr add 10.127.0.1/24 dev lo

printf '1 MD5 secret\n2 MD5 other\n' >"$work/keys"
chmod 600 "$work/keys"
{
    printf 'keys %s\ntrustedkey 1\nrequestkey 1\ncontrolkey 1\nenable mode7\nrlimit memlock 0\n' "$work/keys"
    printf 'restrict default\nrestrict 10.129.0.0 mask 255.255.0.0 nomodify\n'
    for n in 11 12 13 14 15 16 17 18; do printf 'server 10.127.0.%s minpoll 6\n' "$n"; done
} >"$work/a.conf"
printf 'keys %s\ntrustedkey 1\nrequestkey 1\nenable mode7\nrlimit memlock 0\n' "$work/keys" >"$work/b.conf"
ip netns exec qc_a "$quord" -n -c "$work/a.conf" -l "$work/a.log" >"$work/a.out" 2>&1 &
a_pid=$!
ip netns exec qc_b "$quord" -n -c "$work/b.conf" -l "$work/b.log" >"$work/b.out" 2>&1 &
b_pid=$!
for f in a.log b.log; do
    wait_for "$work/$f" "Listening on routing socket" 20 || fail "a daemon did not start ($f)"
done

q() { ip netns exec qc_a "$qc" -n "$@"; }
# run NAME ARG...: quorctl with ARGs, its output in NAME.out and NAME.err.
run() {
    _r_name=$1
    shift
    q "$@" >"$work/$_r_name.out" 2>"$work/$_r_name.err" || fail "$_r_name: exit status $?"
}
no_errors() { [ ! -s "$work/$1.err" ] || fail "$1 wrote errors: $(cat "$work/$1.err")"; }

# Lists of regexes below are split into arguments at newlines only.
IFS='
'
set -f

# ---- displays ----
PEERS_HEAD='     remote           local      st poll reach  delay   offset    disp'
EQ71='={71}'
# An association that never answered: stratum 16, reach 0, polled at 64 s.
PEER_ROW='=10\.127\.0\.1[1-8] +[0-9.]+ +16   64    0 0\.00000  0\.000000 [ 0-9.]{7}'

run peers -c peers 10.126.0.1
no_errors peers
expect "$work/peers.out" "$PEERS_HEAD" "$EQ71" "$PEER_ROW" "$PEER_ROW" "$PEER_ROW" "$PEER_ROW" \
    "$PEER_ROW" "$PEER_ROW" "$PEER_ROW" "$PEER_ROW"
run dmpeers -c dmpeers 10.126.0.1
expect "$work/dmpeers.out" "$PEERS_HEAD" "$EQ71" $(for n in 1 2 3 4 5 6 7 8; do echo " ${PEER_ROW#=}"; done)
run peers6 -c "peers -6" 10.126.0.1
expect "$work/peers6.out" "$PEERS_HEAD" "$EQ71"
run lp -c listpeers 10.126.0.1
expect "$work/lp.out" $(for n in 1 2 3 4 5 6 7 8; do echo 'client    10\.127\.0\.1[1-8]'; done)
# None: the second daemon has no association, and says so.
run none -c peers -c listpeers -c "showpeer 10.127.0.11" 10.126.0.2
[ ! -s "$work/none.out" ] || fail "no associations: $(cat "$work/none.out")"
expect "$work/none.err" '\*\*\*Server reports data not found' '\*\*\*Server reports data not found' \
    '\*\*\*Server reports data not found'

run sp -c "showpeer 10.127.0.11 10.127.0.12" 10.126.0.1
no_errors sp
DATE='[0-9a-f]{8}\.[0-9a-f]{8}  [A-Z][a-z]{2}, [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4} [ 0-9][0-9]:[0-9]{2}:[0-9]{2}\.[0-9]{3}'
SP_RECORD="remote 10\.127\.0\.1[12], local [0-9.]+
hmode client, pmode unspec, stratum 16, precision -?[0-9]+
leap 11, refid \[[0-9.]+\], rootdistance 0\.00000, rootdispersion 0\.00000
ppoll [0-9]+, hpoll 6, keyid 0, version 4, association [0-9]+
reach 000, unreach [0-9]+, flash 0x[0-9a-f]{4}, boffset 0\.00000, ttl/mode 0
timer [0-9]+s, flags config
reference time:      $DATE
originate timestamp: $DATE
receive timestamp:   $DATE
transmit timestamp:  $DATE
filter delay: ( [0-9.]{7} ){4}
 {14}( [0-9.]{7} ){4}
filter offset:( [0-9.]{8}){4}
 {14}( [0-9.]{8}){4}
filter order: ( [0-7]       ){4}
 {14}( [0-7]       ){4}
offset [-0-9.]+, delay [-0-9.]+, error bound [0-9.]+, filter error [0-9.]+"
expect "$work/sp.out" $SP_RECORD "" $SP_RECORD
run ps -c "pstats 10.127.0.11 10.127.0.12" 10.126.0.1
PS_RECORD='remote host:          10\.127\.0\.1[12]
local interface:      [0-9.]+
time last received:   [0-9]+s
time until next send: [0-9]+s
reachability change:  [0-9]+s
packets sent:         [0-9]+
packets received:     0
bad authentication:   0
bogus origin:         0
duplicate:            0
bad dispersion:       0
bad reference time:   0
candidate order:      0'
expect "$work/ps.out" $PS_RECORD "" "flags:	 config" $PS_RECORD "flags:	 config"

run sys -c sysinfo 10.126.0.1
expect "$work/sys.out" \
    'system peer:          0\.0\.0\.0' \
    'system peer mode:     unspec' \
    'leap indicator:       11' \
    'stratum:              16' \
    'precision:            -[0-9]+' \
    'root distance:        0\.00000 s' \
    'root dispersion:      [0-9.]+ s' \
    'reference ID:         \[.*\]' \
    "reference time:       $DATE" \
    'system flags:         auth monitor ntp kernel stats ' \
    'jitter:               [0-9.]+ s' \
    'stability:            [0-9.]+ ppm' \
    'broadcastdelay:       [0-9.]+ s' \
    'authdelay:            [0-9.]+ s'
N='[0-9]+'
run counters -c sysstats -c iostats -c memstats -c timerstats -c authinfo -c ctlstats -c "loopinfo oneline" 10.126.0.1
no_errors counters
HASH=' {21}( +[0-9]+){8}'
expect "$work/counters.out" \
    "time since restart:     $N" "time since reset:       $N" "packets received:       $N" \
    "packets processed:      $N" "current version:        $N" "previous version:       $N" \
    "declined:               $N" "access denied:          $N" "bad length or format:   $N" \
    "bad authentication:     $N" "rate exceeded:          $N" \
    "time since reset:     $N" "receive buffers:      $N" "free receive buffers: $N" \
    "used receive buffers: $N" "low water refills:    $N" "dropped packets:      $N" \
    "ignored packets:      $N" "received packets:     $N" "packets sent:         $N" \
    "packets not sent:     $N" "interrupts handled:   $N" "received by int:      $N" \
    "time since reset:     $N" "total peer memory:    $N" "free peer memory:     $N" \
    "calls to findpeer:    $N" "new peer allocations: $N" "peer demobilizations: $N" \
    "hash table counts:   ( +[0-9]+){8}" "$HASH" "$HASH" "$HASH" "$HASH" "$HASH" "$HASH" "$HASH" \
    "$HASH" "$HASH" "$HASH" "$HASH" "$HASH" "$HASH" "$HASH" "$HASH" \
    "time since reset:  $N" "alarms handled:    $N" "alarm overruns:    $N" "calls to transmit: $N" \
    "time since reset:     $N" "stored keys:          $N" "free keys:            $N" \
    "key lookups:          $N" "keys not found:       $N" "uncached keys:        $N" \
    "encryptions:          $N" "decryptions:          $N" "expired keys:         $N" \
    "time since reset:       $N" "requests received:      $N" "responses sent:         $N" \
    "fragments sent:         $N" "async messages sent:    $N" "error msgs sent:        $N" \
    "total bad pkts:         $N" "packet too short:       $N" "response on input:      $N" \
    "fragment on input:      $N" "error set on input:     $N" "bad offset on input:    $N" \
    "bad version packets:    $N" "data in pkt too short:  $N" "unknown op codes:       $N" \
    "offset -?[0-9.]+, frequency -?[0-9.]+, time_const -?$N, watchdog $N"
run loop -c loopinfo 10.126.0.1
expect "$work/loop.out" 'offset:               -?[0-9.]+ s' 'frequency:            -?[0-9.]+ ppm' \
    "poll adjust:          -?$N" "watchdog timer:       $N s"
# The kernel's variables: the sandbox refuses every clock setting, but the
# kernel's state may still be read.
run kern -c kerninfo 10.126.0.1
grep -Eqx 'pll offset:           -?[0-9.e+-]+ s' "$work/kern.out" || fail "kerninfo: $(cat "$work/kern.out" "$work/kern.err")"
grep -Eqx 'frequency tolerance:  [0-9]+ ppm' "$work/kern.out" || fail "kerninfo: $(cat "$work/kern.out")"

# Both hosts in one run, each under its host line.
run two -p 10.126.0.1 10.126.0.2
[ "$(head -1 "$work/two.out")" = "--- 10.126.0.1 ---" ] || fail "-p: $(head -1 "$work/two.out")"
[ "$(sed -n 12p "$work/two.out")" = "--- 10.126.0.2 ---" ] || fail "-p: $(cat "$work/two.out")"
[ "$(wc -l <"$work/two.out")" -eq 12 ] || fail "-p: $(cat "$work/two.out")"
expect "$work/two.err" '\*\*\*Server reports data not found'

# The shell.
run help -c help -c "help reslist" -c "showpeer" -c "time" -c "bogus" -c "peers >$work/redirected" 10.126.0.1
[ "$(sed -n 1p "$work/help.out")" = "quorctl commands:" ] || fail "help: $(head -3 "$work/help.out")"
[ "$(wc -l <"$work/help.out")" -eq 12 ] || fail "help: $(cat "$work/help.out")"
[ "$(sed -n 11p "$work/help.out")" = "function: display the server's restrict list" ] || fail "help reslist: $(cat "$work/help.out")"
[ "$(sed -n 12p "$work/help.out")" = "usage: reslist [ -4|-6 ]" ] || fail "help reslist: $(cat "$work/help.out")"
expect "$work/help.err" \
    'usage: showpeer \[ -4\|-6 \] peer_address \[ peer2_addr \] \[ peer3_addr \] \[ peer4_addr \]' \
    "\*\*\*Command \`time' ambiguous" "\*\*\*Command \`bogus' unknown"
cmp -s "$work/redirected" "$work/peers.out" || [ "$(head -2 "$work/redirected")" = "$(head -2 "$work/peers.out")" ] ||
    fail "redirect: $(cat "$work/redirected")"

# ---- configuring, with the request key ----
k() { q -c "keyid 1" -c "passwd secret" "$@"; }
runk() {
    _r_name=$1
    shift
    k "$@" >"$work/$_r_name.out" 2>"$work/$_r_name.err" || fail "$_r_name: exit status $?"
}
runk add -c "addserver 10.127.0.30 minpoll 6" -c "listpeers" -c peers 10.126.0.1
PEER_ROW9='=10\.127\.0\.(1[1-8]|30) +[0-9.]+ +16   64    0 0\.00000  0\.000000 [ 0-9.]{7}'
expect "$work/add.out" "done!" $(for n in 1 2 3 4 5 6 7 8 9; do echo 'client    10\.127\.0\.(1[1-8]|30)'; done) \
    "$PEERS_HEAD" "$EQ71" $(for n in 1 2 3 4 5 6 7 8 9; do echo "$PEER_ROW9"; done)
grep -q '^=10\.127\.0\.30 ' "$work/add.out" || fail "peers after addserver: $(cat "$work/add.out")"
runk rm -c "unconfig 10.127.0.30" -c "listpeers" -c peers 10.126.0.1
expect "$work/rm.out" "done!" $(for n in 1 2 3 4 5 6 7 8; do echo 'client    10\.127\.0\.1[1-8]'; done) \
    "$PEERS_HEAD" "$EQ71" $(for n in 1 2 3 4 5 6 7 8; do echo "$PEER_ROW"; done)

runk mon -c "disable monitor" -c sysinfo -c "enable monitor" -c sysinfo 10.126.0.1
grep -c '^done!$' "$work/mon.out" | grep -qx 2 || fail "enable/disable: $(cat "$work/mon.out")"
[ "$(grep -n '^system flags:' "$work/mon.out" | tr '\n' '|')" = \
    "$(printf '%s|' "$(grep -n '^system flags:         auth ntp kernel stats $' "$work/mon.out")" \
        "$(grep -n '^system flags:         auth monitor ntp kernel stats $' "$work/mon.out")")" ] ||
    fail "disable/enable monitor: $(cat "$work/mon.out")"
runk reset -c "reset io" 10.126.0.1
expect "$work/reset.out" "done!"

RES_HEAD='   address          mask            count        flags'
EQ69='={69}'
runk res -c "restrict 10.128.0.0 255.255.0.0 nomodify notrap" -c reslist \
    -c "unrestrict 10.128.0.0 255.255.0.0 notrap" -c reslist \
    -c "delrestrict 10.128.0.0 255.255.0.0" -c reslist 10.126.0.1
grep -Eqx '10\.128\.0\.0      255\.255\.0\.0 +0  nomodify, notrap' "$work/res.out" || fail "restrict: $(cat "$work/res.out")"
grep -Eqx '10\.128\.0\.0      255\.255\.0\.0 +0  nomodify' "$work/res.out" || fail "unrestrict: $(cat "$work/res.out")"
[ "$(grep -c '^10\.128\.0\.0 ' "$work/res.out")" -eq 2 ] || fail "delrestrict: $(cat "$work/res.out")"
grep -Eqx '10\.129\.0\.0      255\.255\.0\.0 +[0-9]+  nomodify' "$work/res.out" || fail "reslist: $(cat "$work/res.out")"
grep -Eqx '0\.0\.0\.0         0\.0\.0\.0 +[0-9]+  none' "$work/res.out" || fail "reslist: $(cat "$work/res.out")"
[ "$(grep -c "^$RES_HEAD\$" "$work/res.out")" -eq 3 ] || fail "reslist header: $(cat "$work/res.out")"

runk keys -c "trustedkey 2" -c "untrustedkey 2" -c readkeys 10.126.0.1
expect "$work/keys.out" "done!" "done!" "done!"

runk traps -c "addtrap 10.126.0.9" -c "addtrap 10.126.0.10 2000" -c traps \
    -c "clrtrap 10.126.0.9" -c "clrtrap 10.126.0.10 2000" -c traps 10.126.0.1
expect "$work/traps.out" "done!" "done!" \
    'address 10\.126\.0\.(9|10), port (18447|2000)' 'interface: wildcard, configured' \
    "set for $N secs, last set $N secs ago" "sequence $N, number of resets $N" "" \
    'address 10\.126\.0\.(9|10), port (18447|2000)' 'interface: wildcard, configured' \
    "set for $N secs, last set $N secs ago" "sequence $N, number of resets $N" \
    "done!" "done!"
grep -q '^\*\*\*Server reports data not found$' "$work/traps.err" || fail "traps after clrtrap: $(cat "$work/traps.err")"

IF_HEAD=' # A                           Address/Mask/Broadcast T E      IF name Flg  TL #M  recv  sent  drop  S  PC  uptime'
runk ifs -c ifstats -c ifreload 10.126.0.1
no_errors ifs
grep -qxF "$IF_HEAD" "$work/ifs.out" || fail "ifstats header: $(head -1 "$work/ifs.out")"
grep -Eqx ' *[0-9]+ \. +10\.126\.0\.1 A E +qca0 [0-9a-f]{3} +[0-9]+ +[0-9]+ +[0-9]+ +[0-9]+ +[0-9]+ +[0-9]+ +[0-9]+ +[0-9]+' "$work/ifs.out" ||
    fail "ifstats line: $(cat "$work/ifs.out")"
grep -Eqx ' {5} +255\.255\.255\.0 M' "$work/ifs.out" || fail "ifstats mask: $(cat "$work/ifs.out")"
[ "$(grep -cxE '={114}' "$work/ifs.out")" -eq 2 ] || fail "ifstats rule: $(cat "$work/ifs.out")"

q -c "keyid 1" -c "passwd wrong" -c "enable monitor" 10.126.0.1 >"$work/deny.out" 2>"$work/deny.err"
[ ! -s "$work/deny.out" ] || fail "wrong password: $(cat "$work/deny.out")"
grep -qx '\*\*\*Permission denied' "$work/deny.err" || fail "wrong password: $(cat "$work/deny.err")"

run monlist -c monlist 10.126.0.1
expect "$work/monlist.err" '\*\*\*Server reports data not found'

# One association: the second daemon gets a server, shows it in every
# display, and loses it again.
runk one_add -c "addserver 10.127.0.40" 10.126.0.2
expect "$work/one_add.out" "done!"
run one -c peers -c listpeers -c "showpeer 10.127.0.40" -c "pstats 10.127.0.40" 10.126.0.2
no_errors one
expect "$work/one.out" "$PEERS_HEAD" "$EQ71" \
    '=10\.127\.0\.40 +[0-9.]+ +16 +[0-9]+    0 0\.00000  0\.000000 [ 0-9.]{7}' \
    'client    10\.127\.0\.40' $(echo "$SP_RECORD" | sed 's/1\[12\]/40/; s/version 4/version 3/') \
    $(echo "$PS_RECORD" | sed 's/1\[12\]/40/') "flags:	 config"
runk one_rm -c "unconfig 10.127.0.40" -c peers 10.126.0.2
expect "$work/one_rm.out" "done!"
expect "$work/one_rm.err" '\*\*\*Server reports data not found'

# The clock commands: the second daemon gets the local clock, whose fudge
# time 1 then shows.
CLOCKSTAT_HEAD='clock address:        127\.127\.1\.0
clock type:           Undisciplined local clock \(1\)'
CLOCKSTAT_COUNTS="last event:           $N
current status:       $N
number of polls:      $N
no response to poll:  $N
bad format responses: $N
bad data responses:   $N
running time:         $N"
CLOCKSTAT_TAIL="fudge time 2:         0\.000000
stratum:              -?$N
reference ID:         LOCL
fudge flags:          0x0"
runk clocks -c "addrefclock 127.127.1.0" -c "clockstat 127.127.1.0" -c "fudge 127.127.1.0 time1 0.5" \
    -c "clockstat 127.127.1.0" -c "clkbug 127.127.1.0" -c "clockstat -6 ::1" 10.126.0.2
# clkbug's value and time lines follow its counts: the fixed part in full.
sed -n '1,31p' "$work/clocks.out" >"$work/clocks.head"
expect "$work/clocks.head" "done!" $CLOCKSTAT_HEAD $CLOCKSTAT_COUNTS "fudge time 1:         0\.000000" \
    $CLOCKSTAT_TAIL "done!" $CLOCKSTAT_HEAD $CLOCKSTAT_COUNTS "fudge time 1:         0\.500000" \
    $CLOCKSTAT_TAIL 'clock address:        127\.127\.1\.0'
grep -Eqx "values: $N" "$work/clocks.out" || fail "clkbug: $(cat "$work/clocks.out")"
grep -Eqx "times: $N" "$work/clocks.out" || fail "clkbug: $(cat "$work/clocks.out")"
# An IPv6 address names no clock.
expect "$work/clocks.err" '\*\*\*Server reports data not found'

for p in $a_pid $b_pid; do kill -0 "$p" || fail "a daemon ended during the checks"; done
echo "quorctl_quord: all checks passed"
