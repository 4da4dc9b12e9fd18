#!/bin/sh
# Files that are not what they must be. A symbolic link to a file outside
# the daemon's folder stands at its pid file, its log file and a statistics
# file: the daemon starts, logs three refusals naming them, and the target
# files are unchanged. "includefile /dev/zero", "keys /dev/zero" and
# "leapfile /tmp" are each refused at once with a line. SIGTERM ends the
# daemon within a second at any moment of its start-up, also while it
# waits for a name server that never answers, with the pid file removed.
set -eu
. "$(dirname "$0")/lib/quord_e2e.sh"
logs="out* server.log"
server_pid=
cleanup() {
    [ -z "$server_pid" ] || kill -9 "$server_pid" 2>/dev/null || true
    [ -z "${dns_pid:-}" ] || kill -9 "$dns_pid" 2>/dev/null || true
    umount /etc/resolv.conf 2>/dev/null || true
    ip netns del qhf_s 2>/dev/null || true
    ip netns del qhf_c 2>/dev/null || true
}
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0"
# in_out TEXT [SECONDS]: up to SECONDS (10) for TEXT in the daemon's output.
in_out() { wait_for "$work/out" "$1" "${2:-10}"; }
# gone_within SECONDS: the daemon $pid has ended within SECONDS; its status
# in status.
gone_within() {
    _gw_left=$(($1 * 10))
    while kill -0 "$pid" 2>/dev/null; do
        [ "$_gw_left" -gt 0 ] || return 1
        sleep 0.1
        _gw_left=$((_gw_left - 1))
    done
    status=0
    wait "$pid" || status=$?
    pid=
}

# 1. Links at the pid, log and statistics files. A server in a second
# namespace gives the daemon samples, so that it writes peerstats lines.
ip netns add qhf_s
ip netns add qhf_c
veth_link qhf_s qhf0 10.125.0.1/24 qhf_c qhf1 10.125.0.2/24
upstream_server qhf_s

mkdir -p "$work/run/stats" "$work/outside"
for f in pid log stats; do printf 'original %s\n' "$f" >"$work/outside/$f.target"; done
ln -s "$work/outside/pid.target" "$work/run/quord.pid"
ln -s "$work/outside/log.target" "$work/run/quord.log"
ln -s "$work/outside/stats.target" "$work/run/stats/peerstats"
cat >"$work/client.conf" <<CONF
server 10.125.0.1 iburst
statsdir "$work/run/stats/"
statistics peerstats
filegen peerstats file peerstats type none enable
rlimit memlock 0
CONF
ip netns exec qhf_c "$quord" -n -c "$work/client.conf" -p "$work/run/quord.pid" \
    -l "$work/run/quord.log" >"$work/out" 2>&1 &
pid=$!
in_out "Listening on routing socket" || fail "daemon did not start"
in_out "pid file $work/run/quord.pid: a symbolic link, refused" || fail "pid file link not refused"
in_out "log file $work/run/quord.log: a symbolic link, refused" || fail "log file link not refused"
in_out "statistics file $work/run/stats/peerstats: a symbolic link, refused" 30 ||
    fail "statistics file link not refused"
kill -0 "$pid" 2>/dev/null || fail "daemon ended"
for f in pid log stats; do
    [ "$(cat "$work/outside/$f.target")" = "original $f" ] || fail "$f target was written through"
    [ -L "$work/run/quord.$f" ] || [ "$f" = stats ] || fail "$f link was replaced"
done
[ -L "$work/run/stats/peerstats" ] || fail "statistics link was replaced"
end_daemon TERM
[ "$status" -eq 0 ] || fail "exit status $status after SIGTERM"
[ -L "$work/run/quord.pid" ] || fail "the link at the pid file was removed at exit"
[ "$(cat "$work/outside/pid.target")" = "original pid" ] || fail "pid target changed at exit"
kill "$server_pid"
server_pid=
echo "links at the pid, log and statistics files refused"

# 2. A device or a directory where a file belongs is refused at once.
cat >"$work/devices.conf" <<CONF
includefile /dev/zero
keys /dev/zero
leapfile /tmp
rlimit memlock 0
CONF
"$quord" -n -c "$work/devices.conf" >"$work/out" 2>&1 &
pid=$!
in_out "configuration file /dev/zero: not a regular file but a character device, refused" ||
    fail "includefile /dev/zero not refused"
in_out "getconfig: Couldn't open </dev/zero>" || fail "no include failure line"
in_out "key file /dev/zero: not a regular file but a character device, refused" ||
    fail "keys /dev/zero not refused"
in_out "leapseconds file /tmp: not a regular file but a directory, refused" ||
    fail "leapfile /tmp not refused"
in_out "leapseconds file /tmp not loaded, the leap-second table stays as it was" ||
    fail "no line that the leap-second table stays"
in_out "Listening on routing socket" || fail "daemon did not go on"
end_daemon TERM
[ "$status" -eq 0 ] || fail "exit status $status after SIGTERM"
echo "devices and directories refused"

# 3. SIGTERM 0.2 s after the start, and SIGTERM while a name lookup of a
# restrict statement waits for a name server that never answers: the
# daemon ends within a second (a few allowed for a loaded machine), with
# status 0 and its pid file removed.
/usr/bin/python3 -c '
import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 53))
end = time.time() + 120
s.settimeout(1)
while time.time() < end:
    try:
        s.recvfrom(2048)  # read and never answer
    except socket.timeout:
        pass
' &
dns_pid=$!
printf 'nameserver 127.0.0.1\noptions timeout:30 attempts:1\n' >"$work/resolv.conf"
mount --bind "$work/resolv.conf" /etc/resolv.conf || fail "cannot mount the resolver file"
printf 'restrict never-answered.test nomodify\nrlimit memlock 0\n' >"$work/slow.conf"
for when in early lookup; do
    rm -f "$work/quord.pid"
    "$quord" -n -c "$work/slow.conf" -p "$work/quord.pid" >"$work/out.$when" 2>&1 &
    pid=$!
    if [ "$when" = early ]; then
        sleep 0.2
    else
        # The configuration is read, the pid file written: the lookup waits.
        wait_until 10 test -s "$work/quord.pid" || fail "no pid file"
        sleep 1
        kill -0 "$pid" 2>/dev/null || fail "daemon ended before SIGTERM"
    fi
    kill -TERM "$pid"
    gone_within 5 || fail "$when: SIGTERM did not end the daemon"
    [ "$status" -eq 0 ] || fail "$when: exit status $status after SIGTERM"
    [ ! -e "$work/quord.pid" ] || fail "$when: pid file left behind"
done
grep -q "exiting on signal 15" "$work/out.lookup" || fail "no exit line during the lookup"
echo "SIGTERM ends start-up at once"
echo "quord_hostile_files: all checks passed"
