#!/bin/sh
# The drift file is read as one number: what follows the number is
# ignored, a frequency beyond 500 PPM either way starts at 500 PPM, and a
# file without a number that can be read, or with one that is not finite,
# is logged as a format error and leaves the frequency unset. The daemon
# runs on the simulated clock, whose kernel frequency shows the frequency
# the daemon starts from.
set -eu
. "$(dirname "$0")/lib/quord_e2e.sh"
lib="$QUOR_BUILD/tests/simclock/libsimclock.so"
probe="$QUOR_BUILD/tests/simclock/simclock_probe"
logs="*.log *.out"
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0"

# kernel_freq CLOCK: the kernel frequency (PPM) of the simulated clock
# kept in CLOCK.
kernel_freq() { SIMCLOCK_STATE="$1" LD_PRELOAD="$lib" "$probe" freq 2>/dev/null; }
freq_is() { [ "$(kernel_freq "$1")" = "$2" ]; }

n=0
# check TEXT PPM [format-error]: a drift file holding the line TEXT makes
# PPM the kernel frequency; with format-error it is also logged as such.
check() {
    n=$((n + 1))
    drift="$work/drift$n"
    printf '%s\n' "$1" >"$drift"
    printf 'driftfile "%s"\nrlimit memlock 0\n' "$drift" >"$work/c$n.conf"
    SIMCLOCK_STATE="$work/clock$n" LD_PRELOAD="$lib" \
        "$quord" -n -c "$work/c$n.conf" -l "$work/d$n.log" >"$work/d$n.out" 2>&1 &
    pid=$!
    wait_for "$work/d$n.log" "Listening on routing socket" 15 || fail "'$1': the daemon did not start"
    if [ "${3:-}" = format-error ]; then
        wait_for "$work/d$n.log" "format error frequency file $drift" ||
            fail "'$1': no format error logged"
    fi
    wait_until 10 freq_is "$work/clock$n" "$2" ||
        fail "'$1': kernel frequency $(kernel_freq "$work/clock$n") PPM, not $2"
    if [ "${3:-}" != format-error ] && grep -qF "format error" "$work/d$n.log"; then
        fail "'$1': logged as a format error"
    fi
    kill -0 "$pid" 2>/dev/null || fail "'$1': the daemon ended"
    stop_daemon
    [ "$(cat "$drift")" = "$1" ] || fail "'$1': the drift file changed"
}

check "12.5 junk" 12.500
check "900" 500.000
check "-600" -500.000
check "nan" 0.000 format-error
check "junk" 0.000 format-error
echo "quord_drift: all checks passed"
