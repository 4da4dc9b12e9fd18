#!/bin/sh
# bench_quorset.sh BUILD: the time from starting `quorset -q 127.0.0.1`
# to its result line, against quord on loopback (an orphan at stratum 5),
# beside ntponce (bench/ntponce.cpp), the baseline: a plain client started
# the same way that makes one 48-octet exchange with the same quord.
# quorset takes four samples, one a tick of its 0.2-s alarm while the
# server answers. Runs inside the sandbox (bench/run starts it there).
# Rounds alternate between the two so a change in the machine's load falls
# on both; the median of all runs of each counts. Prints both medians and
# their ratio. Every step is bounded.
set -eu
build="${1:-build}"
runs="${QUOR_BENCH_RUNS:-5}"
rounds=3
timer="$build/bench/startline"
baseline="$build/bench/ntponce"
quorset="$build/quorset/quorset"
quord="$build/quord/quord"
bench=bench_quorset
. "$(dirname "$0")/lib/common.sh"
bench_need "$timer" "$baseline" "$quorset" "$quord"

start_orphan_quord "$baseline"

: >"$work/set.times"
: >"$work/base.times"
r=0
while [ "$r" -lt "$rounds" ]; do
    "$timer" "$runs" "adjust time server 127.0.0.1" "$quorset" -q 127.0.0.1 | run_times >>"$work/set.times" || true
    "$timer" "$runs" "127.0.0.1 s5" "$baseline" 127.0.0.1 | run_times >>"$work/base.times" || true
    r=$((r + 1))
done

compare "quorset -q" "$work/set.times" ntponce "$work/base.times" "to the result line" \
    "median under 1000 ms"
