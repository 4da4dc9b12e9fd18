#!/bin/sh
# quorkern against the kernel of the sandbox, which refuses every setting,
# and against the simulated clock, which takes them.
set -eu
. "$(dirname "$0")/lib/quord_e2e.sh"
quorkern="$QUOR_BUILD/util/quorkern/quorkern"
lib="$QUOR_BUILD/tests/simclock/libsimclock.so"
logs="out err"
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0"

# run ARG...: quorkern's output in out and err, its status in status.
run() {
    status=0
    "$@" >"$work/out" 2>"$work/err" || status=$?
}
has() { grep -qF -- "$1" "$work/out" || fail "no '$1' in the output"; }

# A pure read: both blocks, status 0.
run "$quorkern"
[ "$status" -eq 0 ] || fail "a read ended with status $status"
[ ! -s "$work/err" ] || fail "a read wrote on standard error"
has "ntp_gettime() returns code "
has "  maximum error "
has "ntp_adjtime() returns code "
has "  modes 0x0 (),"
has "  status 0x"
grep -q '^  time [0-9a-f]\{8\}\.[0-9a-f]\{5\}000  .*, (\.[0-9]\{6\}),$' "$work/out" || fail "no time line"
grep -q '^  offset -\{0,1\}[0-9]*\.[0-9]\{3\} us, frequency .* ppm, interval [0-9]* s,$' \
    "$work/out" || fail "no offset line"

# -c times twenty calls; -r adds the raw time stamps.
run "$quorkern" -c -r
[ "$status" -eq 0 ] || fail "-c -r ended with status $status"
grep -q '^\[ us [0-9]\{6\}:\( -\{0,1\}[0-9]\{1,\}\)\{19\} \]$' "$work/out" || fail "no -c line"
grep -q 'us  quorkern=[0-9a-f]*\.[0-9a-f]* unixtime=[0-9a-f]*\.[0-9]\{6\} ' "$work/out" ||
    fail "no raw time"

# The sandbox refuses a setting: the report, status 1, no second block.
run "$quorkern" -f 1.5
[ "$status" -eq 1 ] || fail "a refused setting ended with status $status"
[ "$(cat "$work/err")" = "Must be root to set kernel values
ntp_adjtime() call fails: Operation not permitted" ] || fail "not the EPERM report"
has "ntp_gettime() returns code "
! grep -q "ntp_adjtime() returns" "$work/out" || fail "a block after the refusal"

# A usage error.
run "$quorkern" -s 256
[ "$status" -eq 2 ] || fail "-s 256 ended with status $status"
grep -qF "usage: $quorkern [-MNT:cde:f:hm:o:rs:t:]" "$work/err" || fail "no usage text"

# Under the simulated clock the settings take, and stay for the next run.
state="$work/clock.state"
sim() { SIMCLOCK_STATE="$state" LD_PRELOAD="$lib" "$@"; }
run sim "$quorkern" -f 1.5
[ "$status" -eq 0 ] || fail "-f 1.5 under the simulated clock: status $status"
has " us, frequency 1.500 ppm, interval "
has "  modes 0x2 (FREQUENCY),"
run sim "$quorkern" -s 65 -t 6
[ "$status" -eq 0 ] || fail "-s 65 -t 6 under the simulated clock: status $status"
has "  status 0x41 (PLL,UNSYNC),"
run sim "$quorkern"
has "frequency 1.500 ppm"
# The kernel keeps a constant given in microsecond mode 4 higher.
has "  time constant 10, "
# The simulated clock playing an unprivileged host.
run env SIMCLOCK_EPERM=1 LD_PRELOAD="$lib" "$quorkern" -f 2
[ "$status" -eq 1 ] || fail "SIMCLOCK_EPERM: status $status"
grep -qF "Must be root to set kernel values" "$work/err" || fail "SIMCLOCK_EPERM: no report"
echo "quorkern: all checks passed"
