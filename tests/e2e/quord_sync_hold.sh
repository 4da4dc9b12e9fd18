#!/bin/sh
# The whole road, and what comes after it: a client quord whose (simulated)
# clock starts 0.3 s off polls a server quord in another network namespace,
# steps its clock and then holds it within 1 ms of the server's, answering
# its own clients as synchronized to the server, for two polls more. A second client on a host that refuses clock changes (EPERM) says
# so once and keeps serving.
#
# The server runs on the host's clock (orphan stratum 5, so it serves as
# synchronized); the client's clock is the preloaded simulated one, whose
# offset from the host's clock a probe reads from the shared clock state.
set -eu
. "$(dirname "$0")/lib/quord_e2e.sh"
probe="$QUOR_BUILD/tests/ntpprobe/ntpprobe"
simdir="$QUOR_BUILD/tests/simclock"
simclock="$simdir/libsimclock.so"
clockprobe="$simdir/simclock_probe"
case "$quord" in /*) ;; *) quord="$PWD/$quord" ;; esac
case "$simclock" in /*) ;; *) simclock="$PWD/$simclock" ;; esac
# A sanitizer build must not insist on its runtime coming first.
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0"

logs="server/quord.log client/quord.log client/stats/loopstats client/stats/peerstats eperm/quord.log eperm/out"
server_pid=
client_pid=
eperm_pid=
cleanup() {
    for p in $client_pid $eperm_pid $server_pid; do kill -9 "$p" 2>/dev/null || true; done
    for ns in qhold_s qhold_c qhold_e; do ip netns del "$ns" 2>/dev/null || true; done
}

# Three namespaces: the server joined to each client by a veth pair.
ip netns add qhold_s
ip netns add qhold_c
ip netns add qhold_e
veth_link qhold_s qss0 10.231.0.1/24 qhold_c qsc0 10.231.0.2/24
veth_link qhold_s qss1 10.231.1.1/24 qhold_e qse0 10.231.1.2/24

mkdir -p "$work/server" "$work/client/stats" "$work/eperm"
cat >"$work/server/quord.conf" <<CONF
tos orphan 5 orphanwait 0
rlimit memlock 0
CONF
# A known frequency (the drift file) lets the first large offset be
# stepped at once; a poll of 8 s keeps the run short.
for c in client eperm; do
    net=0
    [ "$c" = eperm ] && net=1
    printf '0.000\n' >"$work/$c/quord.drift"
    cat >"$work/$c/quord.conf" <<CONF
server 10.231.$net.1 iburst minpoll 3 maxpoll 3
driftfile "$work/$c/quord.drift"
statsdir "$work/$c/stats/"
statistics loopstats peerstats
filegen loopstats file loopstats type none enable
filegen peerstats file peerstats type none enable
rlimit memlock 0
CONF
done

ip netns exec qhold_s "$quord" -n -c "$work/server/quord.conf" -l "$work/server/quord.log" \
    >"$work/server/out" 2>&1 &
server_pid=$!
SIMCLOCK_OFFSET=0.3 SIMCLOCK_STATE="$work/client/clock" LD_PRELOAD="$simclock" \
    ip netns exec qhold_c "$quord" -n -c "$work/client/quord.conf" -l "$work/client/quord.log" \
    >"$work/client/out" 2>&1 &
client_pid=$!
SIMCLOCK_OFFSET=0.3 SIMCLOCK_EPERM=1 LD_PRELOAD="$simclock" \
    ip netns exec qhold_e "$quord" -n -D 1 -c "$work/eperm/quord.conf" -l "$work/eperm/quord.log" \
    >"$work/eperm/out" 2>&1 &
eperm_pid=$!

# The client's clock minus the host's. A probe descheduled between its two
# readings shows too much, so the smallest of three readings counts.
# Whoever comes first makes the shared clock: the same start either way.
client_offset() {
    for n in 1 2 3; do
        SIMCLOCK_OFFSET=0.3 SIMCLOCK_STATE="$work/client/clock" LD_PRELOAD="$simclock" \
            "$clockprobe" offset
    done | awk '{ a = $1 < 0 ? -$1 : $1; if (NR == 1 || a < best) { best = a; v = $1 } } END { print v }'
}
below_1ms() {
    awk -v v="$1" 'BEGIN { exit !(v > -0.001 && v < 0.001) }'
}
# The client as its own clients see it: synchronized (leap 0) at stratum 6
# with the server's address (10.231.0.1) as reference ID.
synced_reply="len=48 leap=0 version=4 mode=4 stratum=6 refid=0ae70001 org_echoed=1 rec_le_xmt=1"
client_reply() {
    ip netns exec qhold_c "$probe" 127.0.0.1 123 4 2>/dev/null || true
}

start_offset=$(client_offset)
awk -v v="$start_offset" 'BEGIN { exit !(v > 0.29 && v < 0.31) }' ||
    fail "the client's clock starts $start_offset s off"

# At most 60 s for the step and the first synchronized update. Slewing
# 0.3 s at the host's 500 PPM would take 600 s, so getting below 1 ms in
# this time means the clock was stepped.
i=0
synced=0
while [ "$i" -lt 60 ]; do
    sleep 1
    i=$((i + 1))
    kill -0 "$client_pid" 2>/dev/null || fail "the client ended"
    off=$(client_offset)
    if below_1ms "$off" && [ "$(client_reply)" = "$synced_reply" ]; then
        synced=1
        break
    fi
done
[ "$synced" = 1 ] || fail "not synchronized after 60 s: offset $off s, reply '$(client_reply)'"
echo "synchronized after about $i s, offset $off s"

# Held for the next two polls: still below 1 ms, the server still the
# system peer.
j=0
while [ "$j" -lt 16 ]; do
    sleep 1
    j=$((j + 1))
    off=$(client_offset)
    below_1ms "$off" || fail "offset $off s after $j s synchronized"
    reply=$(client_reply)
    [ "$reply" = "$synced_reply" ] || fail "reply after $j s synchronized: $reply"
done
grep -q . "$work/client/stats/loopstats" || fail "no loopstats lines"
grep -q "10.231.0.1" "$work/client/stats/peerstats" || fail "no peerstats lines for the server"

# The refusing host: the step was tried more than once, refused, told once,
# and the daemon still answers.
two_clock_updates() { [ "$(grep -c '^clock_update' "$work/eperm/out" 2>/dev/null || true)" -ge 2 ]; }
wait_until 30 two_clock_updates || true
kill -0 "$eperm_pid" 2>/dev/null || fail "the refused client ended"
updates=$(grep -c '^clock_update' "$work/eperm/out" || true)
[ "$updates" -ge 2 ] || fail "the refused client made $updates clock updates"
told=$(grep -c "step-systime: Operation not permitted" "$work/eperm/quord.log" || true)
[ "$told" = 1 ] || fail "the refused step was logged $told times"
reply=$(ip netns exec qhold_e "$probe" 127.0.0.1 123 4) || fail "the refused client does not answer"
case "$reply" in *"mode=4"*) ;; *) fail "the refused client answers: $reply" ;; esac

for p in $client_pid $eperm_pid $server_pid; do kill -TERM "$p" 2>/dev/null || true; done
echo "quord_sync_hold: all checks passed"
