#!/bin/sh
# The shared-memory clock, in an IPC namespace of its own, on the
# simulated clock: a writer's samples in unit 0 synchronize the daemon
# (stratum 1 to clients, reference "SHM") and flag4 writes the unit's
# counters to clockstats at each poll. Unit 1's writer leaves a bad mode:
# logged each second; then a write in progress clashes with the daemon's
# read: logged and counted. Unit 2, which any local user may write, gets
# its bad mode logged once a minute at most.
set -eu
if [ -z "${QUOR_IPC_PRIVATE:-}" ]; then
    QUOR_IPC_PRIVATE=1 exec unshare --ipc /bin/sh "$0" "$@"
fi
. "$(dirname "$0")/lib/quord_e2e.sh"
probe="$QUOR_BUILD/tests/ntpprobe/ntpprobe"
shmwrite="$QUOR_BUILD/tests/refclock/shmwrite"
log="$work/quord.log"
logs="quord.log quord.out stats/clockstats"
writers=
cleanup() { for w in $writers; do kill "$w" 2>/dev/null || true; done; }
export SIMCLOCK_STATE="$work/clock" LD_PRELOAD="$QUOR_BUILD/tests/simclock/libsimclock.so"
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0"
mkdir "$work/stats"

cat >"$work/quord.conf" <<CONF
server 127.127.28.0 minpoll 4
fudge 127.127.28.0 flag4 1
server 127.127.28.1 minpoll 4
fudge 127.127.28.1 flag4 1
server 127.127.28.2 minpoll 4
statsdir $work/stats/
statistics clockstats
filegen clockstats file clockstats type none enable
rlimit memlock 0
CONF
start_daemon "$log" "$work/quord.out" -c "$work/quord.conf" || fail "daemon did not start"

"$shmwrite" -u 0 -o 0.02 >/dev/null &
writers="$writers $!"
"$shmwrite" -u 1 -m 2 -n 1 >/dev/null
"$shmwrite" -u 2 -m 3 -n 1 >/dev/null

# Synchronized to unit 0.
synced() {
    reply=$("$probe" 127.0.0.1 123 4) || return 1
    case "$reply" in *" stratum=1 refid=53484d00 "*) return 0 ;; esac
    return 1
}
wait_until 90 synced || fail "not synchronized to SHM; last reply: ${reply:-none}"

# The counters of unit 0: looks, taken, not ready, refused, clashes.
counters() {
    awk -v a="$1" '$3 == a && NF == 8 { print $4, $5, $6, $7, $8 }' "$work/stats/clockstats" 2>/dev/null
}
took_samples() { counters 127.127.28.0 | awk '$2 > 0 { ok = 1 } END { exit !ok }'; }
wait_until 60 took_samples || fail "no counter line with samples taken for unit 0"

# Unit 1's bad mode: a line each second.
bad_mode_seconds() {
    grep -F "SHM: bad mode found in shared memory: 2" "$log" | awk '{ print $3 }' | sort -u | wc -l
}
five_seconds() { [ "$(bad_mode_seconds)" -ge 5 ]; }
wait_until 60 five_seconds || fail "bad mode not logged each second ($(bad_mode_seconds) seconds)"
# Unit 2's, any user's to write: once in the minute.
[ "$(grep -cF "SHM: bad mode found in shared memory: 3" "$log")" -eq 1 ] ||
    fail "unit 2's bad mode not logged exactly once"

# A writer at work the whole time: the daemon's reads clash with it.
"$shmwrite" -u 1 -c 60 >/dev/null &
clasher=$!
writers="$writers $clasher"
wait_for "$log" "SHM: access clash in shared memory" 70 || fail "no clash logged"
kill "$clasher" 2>/dev/null || true
clash_counted() { counters 127.127.28.1 | awk '$5 > 0 { ok = 1 } END { exit !ok }'; }
wait_until 40 clash_counted || fail "clash not counted in unit 1's counters"

stop_daemon
echo "refclock_shm: all checks passed"
