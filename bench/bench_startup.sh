#!/bin/sh
# bench_startup.sh BUILD: the time from starting `quord -n` to its first
# reply on 127.0.0.1:123, beside the same for udpecho (our plain UDP echo,
# bench/udpecho.cpp) on 127.0.0.1:1123, the baseline: a server that does
# nothing before it answers. firstreply (bench/firstreply.cpp) starts each
# server, sends a request every 100 us from just before the fork until the
# first answer, then ends it. Runs inside the sandbox (bench/run starts it
# there). Rounds alternate between the two so a change in the machine's
# load falls on both; the median of all runs of each counts. Prints both
# medians and their ratio. Every step is bounded.
set -eu
build="${1:-build}"
runs="${QUOR_BENCH_RUNS:-10}"
rounds=5
timer="$build/bench/firstreply"
echo_srv="$build/bench/udpecho"
quord="$build/quord/quord"
bench=bench_startup
. "$(dirname "$0")/lib/common.sh"
bench_need "$timer" "$echo_srv" "$quord"

printf 'rlimit memlock 0\n' >"$work/quord.conf"
: >"$work/quord.times"
: >"$work/echo.times"
r=0
while [ "$r" -lt "$rounds" ]; do
    "$timer" "$runs" 127.0.0.1 123 "$quord" -n -c "$work/quord.conf" -l "$work/quord.log" |
        run_times >>"$work/quord.times" || true
    "$timer" "$runs" 127.0.0.1 1123 "$echo_srv" -t 60 127.0.0.1 1123 | run_times >>"$work/echo.times" || true
    r=$((r + 1))
done

compare quord "$work/quord.times" udpecho "$work/echo.times" "to the first reply" "at most 3"
