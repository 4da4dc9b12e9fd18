#!/bin/sh
# The LD_PRELOAD virtual clock: a plain program sees the virtual offset,
# steps, slews and tunes it, and the host's clock is left as it was.
set -eu
dir="$QUOR_BUILD/tests/simclock"
lib="$dir/libsimclock.so"
probe="$dir/simclock_probe"
fail() { echo "FAIL: $*" >&2; exit 1; }
[ "${QUOR_SANDBOXED:-}" = 1 ] || fail "run this inside the sandbox"

host_before=$(date +%s)

# Reads show the starting offset; steps, slews and the kernel loop work.
SIMCLOCK_OFFSET=1000 LD_PRELOAD="$lib" "$probe" run 1000 || fail "probe under the virtual clock"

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
