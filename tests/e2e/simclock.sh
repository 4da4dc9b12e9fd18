#!/bin/sh
# The LD_PRELOAD virtual clock: a plain program sees the virtual offset,
# steps, slews and tunes it, and the host's clock is left as it was.
set -eu
# The shared start gives fail and a work folder of this run only, not in
# the build folder other runs share.
. "$(dirname "$0")/lib/quord_e2e.sh"
dir="$QUOR_BUILD/tests/simclock"
lib="$dir/libsimclock.so"
probe="$dir/simclock_probe"

host_before=$(date +%s)

# Reads show the starting offset; steps, slews and the kernel loop work.
SIMCLOCK_OFFSET=1000 LD_PRELOAD="$lib" "$probe" run 1000 || fail "probe under the virtual clock"

# With a state file, processes share one virtual clock: the +52.5 s the
# probe stepped are seen by the next process, whose own offset is ignored.
state="$work/shared.state"
rm -f "$state"
SIMCLOCK_STATE="$state" SIMCLOCK_OFFSET=1000 LD_PRELOAD="$lib" "$probe" run 1000 >/dev/null ||
    fail "probe with a state file"
shared=$(SIMCLOCK_STATE="$state" SIMCLOCK_OFFSET=7 LD_PRELOAD="$lib" "$probe" offset)
awk -v v="$shared" 'BEGIN { exit !(v > 1052.4 && v < 1052.6) }' || fail "shared clock is $shared s ahead"
rm -f "$state"

# The library's own clock access steps and slews it; refused calls are
# reported and the program goes on. (A sanitizer build of the probe must
# not insist on its runtime coming first.)
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0"
sprobe="$dir/systime_probe"
SIMCLOCK_OFFSET=-30 LD_PRELOAD="$lib" "$sprobe" run -30 || fail "systime_probe under the virtual clock"
SIMCLOCK_EPERM=1 LD_PRELOAD="$lib" "$sprobe" refused 2>"$work/refused.log" || fail "systime_probe refused"
grep -q "step-systime: Operation not permitted" "$work/refused.log" || fail "no step-systime message"
grep -q "adj_systime: Operation not permitted" "$work/refused.log" || fail "no adj_systime message"
"$sprobe" refused 2>/dev/null || fail "systime_probe in the sandbox"
# The kernel's arrival stamps come moved onto the virtual clock, taken when
# the datagram came, not when it was read; so the library may take them as
# readings of its clock.
SIMCLOCK_OFFSET=-30 LD_PRELOAD="$lib" "$probe" stamps || fail "arrival stamps under the virtual clock"
LD_PRELOAD="$lib" "$sprobe" kernel yes || fail "the virtual clock's stamps are not taken"
"$sprobe" kernel yes || fail "the host's clock is not taken for the kernel's"

# Any program sees it: date runs a day behind.
virt=$(SIMCLOCK_OFFSET=-86400 LD_PRELOAD="$lib" date +%s)
real=$(date +%s)
diff=$((real - virt))
[ "$diff" -ge 86398 ] && [ "$diff" -le 86402 ] || fail "date under the virtual clock is $diff s behind"

# Playing an unprivileged host: every setting call fails with EPERM.
SIMCLOCK_EPERM=1 LD_PRELOAD="$lib" "$probe" eperm || fail "SIMCLOCK_EPERM"
# The sandbox refuses the real calls the same way.
"$probe" eperm || fail "the host's clock calls are not refused"

# The steps above (+52.5 s in all) never reached the host's clock.
host_after=$(date +%s)
moved=$((host_after - host_before))
[ "$moved" -ge 0 ] && [ "$moved" -lt 40 ] || fail "the host clock moved by $moved s"
off=$("$probe" offset)
case "$off" in
    -0.0*|0.0*) ;;
    *) fail "the host clock is $off s off" ;;
esac
echo "simclock: all checks passed"
