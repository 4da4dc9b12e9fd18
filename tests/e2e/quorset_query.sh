#!/bin/sh
# quorset asking a running quord and scripted servers on loopback: with -q
# it prints each server and its decision and leaves the clock alone; with
# -d it names why a server is dropped; with -u the sandbox refuses the
# slew or step and the status says so; under the simulated clock the step
# and the slew act on that clock.
set -eu
. "$(dirname "$0")/lib/quord_e2e.sh"
. "$(dirname "$0")/lib/quorset_e2e.sh"
logs="quord.log out err *.log"
lib="$QUOR_BUILD/tests/simclock/libsimclock.so"
probe="$QUOR_BUILD/tests/simclock/simclock_probe"
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0"

# The daemon serves the host's clock at stratum 5 (orphan mode), its clock
# its reference time, and answers queries from 127.0.0.1 alone; a server
# that names no reference time is one that quorset finds too long without
# sync.
start_orphan_daemon "restrict default nomodify notrap nopeer noquery" "restrict 127.0.0.1"
wait_until 30 at_stratum_5 || fail "the daemon does not serve at stratum 5"
start_responder gps 127.0.0.2 stratum=1,refid=GPS,offset=0.2
start_responder unsync 127.0.0.3 stratum=3,leap=3,offset=0.2
start_responder never 127.0.0.4 stratum=2,refid=NONE,offset=0.2,reftime=zero

# 0. The orphan daemon's reference time is its clock, within the second
# between its orphan updates.
"$QUOR_BUILD/quorquery/quorquery" -n -c raw -c "rv 0 reftime,clock" 127.0.0.1 >"$work/rv.out" 2>&1 ||
    fail "rv of the orphan daemon failed"
sed -n 's/^reftime=0x\([0-9a-f]*\)\.\([0-9a-f]*\), clock=0x\([0-9a-f]*\)\.\([0-9a-f]*\)$/\1 \2 \3 \4/p' \
    "$work/rv.out" >"$work/rv.fields"
read -r ref_s ref_f clk_s clk_f <"$work/rv.fields" || fail "rv: $(cat "$work/rv.out")"
age=$(awk -v rs=$((0x$ref_s)) -v rf=$((0x$ref_f)) -v cs=$((0x$clk_s)) -v cf=$((0x$clk_f)) \
    'BEGIN { printf "%.6f", (cs - rs) + (cf - rf) / 4294967296 }')
awk -v a="$age" 'BEGIN { exit !(a >= 0 && a < 1) }' || fail "the orphan reference time is $age s before its clock"

# The orphan daemon alone is a server to set from: -q reports it, and
# under the simulated clock, 3 s ahead, quorset steps that clock to it.
run_quorset -q 127.0.0.1
expect_status 0 "-q against the orphan daemon"
out_has "server 127.0.0.1, stratum 5, offset "
offset_between "adjust time server 127.0.0.1 offset" -0.05 0.05
state="$work/orphan.state"
SIMCLOCK_STATE="$state" SIMCLOCK_OFFSET=3 LD_PRELOAD="$lib" \
    "$quorset" -u -p 2 127.0.0.1 >"$work/out" 2>"$work/err" || fail "setting from the orphan daemon failed"
offset_between "step time server 127.0.0.1 offset" -3.05 -2.95
now=$(SIMCLOCK_STATE="$state" LD_PRELOAD="$lib" "$probe" offset)
awk -v v="$now" 'BEGIN { exit !(v > -0.05 && v < 0.05) }' || fail "the simulated clock is $now s off after the step"

# 1. The daemon and a stratum-1 server 0.2 s ahead: both shown, the
# stratum-1 server chosen and only reported; the clock is left alone.
run_quorset -q -t 0.5 -p 2 127.0.0.1 127.0.0.2
expect_status 0 "-q against two servers"
out_has "server 127.0.0.1, stratum 5, offset "
out_has "server 127.0.0.2, stratum 1, offset "
offset_between "adjust time server 127.0.0.2 offset" 0.15 0.25
[ ! -s "$work/err" ] || fail "-q wrote on standard error"
[ "$(client_requests gps 127.0.0.1)" -eq 2 ] || fail "not two requests to the responder"

# 2. With -d: each unsuitable server named with its reason, and the traces.
run_quorset -d -t 0.5 -p 1 127.0.0.1 127.0.0.2 127.0.0.3 127.0.0.4
expect_status 0 "-d against four servers"
out_has "127.0.0.4: Server dropped: Server has gone too long without sync"
out_lacks "127.0.0.1: Server dropped"
out_has "127.0.0.3: Server dropped: Leap not in sync"
out_has "transmit(127.0.0.3)"
out_has "receive(127.0.0.3)"
out_has "server 127.0.0.3, port 123"
out_has "stratum 1, precision -20, leap 00, trust 000"
out_has "refid [GPS], delay "
out_has "adjust time server 127.0.0.2 offset"
# The unsynchronized one alone: nothing suitable.
run_quorset -q -t 0.5 -p 1 127.0.0.3
expect_status 1 "the unsynchronized server alone"
err_has "no server suitable for synchronization found"
out_lacks "time server"

# 3. -u sets the clock: the sandbox refuses, and the status says so.
run_quorset -u -t 0.5 -p 1 127.0.0.2
expect_status 1 "a refused slew"
err_has "Can't adjust the time of day: Operation not permitted"
out_lacks "adjust time server"
run_quorset -u -b -t 0.5 -p 1 127.0.0.2
expect_status 1 "a refused step"
err_has "step-systime: Operation not permitted"
out_lacks "step time server"

# 4. Under the simulated clock, 3 s ahead: the step brings it to the
# responder's time (0.2 s ahead of the host's).
state="$work/step.state"
SIMCLOCK_STATE="$state" SIMCLOCK_OFFSET=3 LD_PRELOAD="$lib" \
    "$quorset" -u -t 0.5 -p 2 127.0.0.2 >"$work/out" 2>"$work/err" || fail "the simulated step failed"
offset_between "step time server 127.0.0.2 offset" -2.85 -2.75
now=$(SIMCLOCK_STATE="$state" LD_PRELOAD="$lib" "$probe" offset)
awk -v v="$now" 'BEGIN { exit !(v > 0.15 && v < 0.25) }' || fail "the simulated clock is $now s off after the step"

# 5. And 0.1 s ahead, 0.1 s behind the responder: a slew of 0.1 s plus
# half of it (0.15 s) is left to the simulated clock's slew.
state="$work/slew.state"
SIMCLOCK_STATE="$state" SIMCLOCK_OFFSET=0.1 LD_PRELOAD="$lib" \
    "$quorset" -u -t 0.5 -p 1 127.0.0.2 >"$work/out" 2>"$work/err" || fail "the simulated slew failed"
offset_between "adjust time server 127.0.0.2 offset" 0.05 0.15
left=$(SIMCLOCK_STATE="$state" LD_PRELOAD="$lib" /usr/bin/python3 -c '
import ctypes
class timeval(ctypes.Structure):
    _fields_ = [("sec", ctypes.c_long), ("usec", ctypes.c_long)]
old = timeval()
ctypes.CDLL(None).adjtime(None, ctypes.byref(old))
print(old.sec + old.usec / 1e6)')
awk -v v="$left" 'BEGIN { exit !(v > 0.08 && v < 0.23) }' || fail "the simulated slew left is $left s"
echo "quorset_query: all checks passed"
