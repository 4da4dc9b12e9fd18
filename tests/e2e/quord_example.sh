#!/bin/sh
# The example configuration as a host runs it (its files moved into the
# work folder, its servers left out, as only loopback is here): the daemon
# starts, runs and stops without an error line, and in particular without
# "mlockall(): Cannot allocate memory", which the memory locking it turns
# off would log wherever CAP_IPC_LOCK is not granted (in this sandbox, and
# under the example unit). The simulated clock stands in for the host's,
# which the sandbox keeps out of reach.
. "$(dirname "$0")/lib/quord_e2e.sh"
logs="quord.log quord.out"
lib="$QUOR_BUILD/tests/simclock/libsimclock.so"
# A sanitizer build has the simulated clock preloaded ahead of its runtime.
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0"
sed -e "/^server /d" \
    -e "s|\"/var/lib/quor/quord.drift\"|\"$work/quord.drift\"|" \
    -e "s|\"/var/log/quor/\"|\"$work/\"|" \
    -e "s|\"/etc/quor/quor.keys\"|\"$work/quor.keys\"|" \
    "$QUOR_SOURCE/examples/quord.conf" >"$work/quord.conf"
grep -qx 'rlimit memlock 0' "$work/quord.conf" || fail "the example no longer turns memory locking off"
printf '1 MD5 example-one\n2 MD5 example-two\n' >"$work/quor.keys"
chmod 600 "$work/quor.keys"
SIMCLOCK_STATE="$work/clock" LD_PRELOAD="$lib" \
    "$quord" -n -c "$work/quord.conf" -l "$work/quord.log" >"$work/quord.out" 2>&1 &
pid=$!
wait_for "$work/quord.log" "Listening on routing socket" 15 || fail "the daemon did not start"
# Past the start-up steps (memory locking, the drift file, the restart).
wait_for "$work/quord.log" " restart" || fail "no restart event"
stop_daemon
grep -q ': quord exiting on signal 15 (Terminated)$' "$work/quord.log" || fail "no exit line"
! grep -F "mlockall" "$work/quord.log" "$work/quord.out" || fail "memory locking was tried"
! grep -Ei "fail|error|cannot|can't|not permitted|denied" "$work/quord.log" "$work/quord.out" ||
    fail "an error line"
