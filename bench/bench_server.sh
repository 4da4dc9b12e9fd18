#!/bin/sh
# bench_server.sh BUILD: the daemon's server path against a plain UDP echo.
# Runs inside the sandbox (bench/run starts it there): the same burst of
# client requests from one socket on loopback goes first to udpecho, then
# to quord on port 123; each gets a warm-up burst (the daemon starts with
# few receive buffers and grows its pool after a shortage), then both are
# measured in turn, ROUNDS times, and the best rate of each counts. Prints replies per second for both
# and their ratio. A daemon that gives no replies is reported, not a
# failure. Every step is bounded.
set -eu
build="${1:-build}"
count="${QUOR_BENCH_REQUESTS:-50000}"
warmup=2000
rounds=5
load="$build/bench/udpload"
echo_srv="$build/bench/udpecho"
quord="$build/quord/quord"
for p in "$load" "$echo_srv" "$quord"; do
    [ -x "$p" ] || { echo "bench_server: $p is not built" >&2; exit 1; }
done
if [ "${QUOR_SANDBOXED:-}" != 1 ]; then
    echo "bench_server: run me through the sandbox" >&2
    exit 1
fi

work=$(mktemp -d)
echo_pid=
quord_pid=
cleanup() {
    [ -n "$echo_pid" ] && kill -9 "$echo_pid" 2>/dev/null || true
    [ -n "$quord_pid" ] && kill -9 "$quord_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# wait_for FILE PATTERN: up to 10 s for a line matching an extended
# regular expression to appear in FILE.
wait_for() {
    i=0
    while [ "$i" -lt 50 ]; do
        grep -qE -- "$2" "$1" 2>/dev/null && return 0
        sleep 0.2
        i=$((i + 1))
    done
    return 1
}
# stop PID: SIGTERM, up to 5 s to go, then SIGKILL.
stop() {
    kill -TERM "$1" 2>/dev/null || return 0
    i=0
    while kill -0 "$1" 2>/dev/null && [ "$i" -lt 25 ]; do
        sleep 0.2
        i=$((i + 1))
    done
    kill -9 "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}
field() { printf '%s\n' "$2" | tr ' ' '\n' | sed -n "s/^$1=//p"; }
# measure NAME PORT: one run of the load against 127.0.0.1 PORT; keeps its
# line in $work/NAME when it is the fastest so far.
measure() {
    line=$("$load" -n "$count" -t 5 127.0.0.1 "$2" | head -1)
    rate=$(field rate "$line")
    top=0
    [ -f "$work/$1" ] && top=$(field rate "$(cat "$work/$1")")
    if [ ! -f "$work/$1" ] || [ "${rate:-0}" -gt "${top:-0}" ]; then
        printf '%s\n' "$line" >"$work/$1"
    fi
}

"$echo_srv" -t 60 127.0.0.1 0 >"$work/echo.out" 2>&1 &
echo_pid=$!
wait_for "$work/echo.out" "^udpecho: ready on " || { echo "bench_server: udpecho did not start" >&2; exit 1; }
echo_port=$(sed -n 's/^udpecho: ready on .* port \([0-9]*\)$/\1/p' "$work/echo.out")

"$quord" -n -l "$work/quord.log" >"$work/quord.out" 2>&1 &
quord_pid=$!
if ! wait_for "$work/quord.log" "Listen normally on [0-9]+ [^ ]+ 127[.]0[.]0[.]1:123\$"; then
    echo "bench_server: quord is not listening on 127.0.0.1:123; its log:" >&2
    tail -20 "$work/quord.log" >&2 2>/dev/null || true
    exit 1
fi

echo "$count client requests (version 4, mode 3, 48 octets) from one socket, best of $rounds:"
# A warm-up each, then the rounds alternate between the two servers so that
# a change in the machine's load falls on both.
"$load" -n "$warmup" -t 5 127.0.0.1 "$echo_port" >/dev/null
"$load" -n "$warmup" -t 5 127.0.0.1 123 >/dev/null
r=0
while [ "$r" -lt "$rounds" ]; do
    measure echo "$echo_port"
    measure quord 123
    r=$((r + 1))
done
printf '%-6s %s\n' echo "$(cat "$work/echo")"
printf '%-6s %s\n' quord "$(cat "$work/quord")"
stop "$quord_pid"
quord_pid=
stop "$echo_pid"
echo_pid=

echo_rate=$(field rate "$(cat "$work/echo")")
quord_rate=$(field rate "$(cat "$work/quord")")
quord_served=$(field server_replies "$(cat "$work/quord")")
if [ "${quord_rate:-0}" -eq 0 ]; then
    echo "quord gave no replies: no ratio (echo: $echo_rate replies/s)"
    exit 0
fi
if [ "${echo_rate:-0}" -eq 0 ]; then
    echo "the echo server gave no replies: no ratio" >&2
    exit 1
fi
[ "${quord_served:-0}" -gt 0 ] || echo "note: none of quord's replies was a mode-4 answer to a request"
awk -v q="$quord_rate" -v e="$echo_rate" 'BEGIN {
    r = q / e
    verdict = (r >= 0.9) ? "met" : ((r >= 0.7) ? "minimum met" : "MISSED")
    printf "server replies: quord %d/s, echo %d/s, ratio %.2f (aim >= 0.90, at least 0.70: %s)\n",
           q, e, r, verdict
}'
