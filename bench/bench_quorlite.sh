#!/bin/sh
# bench_quorlite.sh BUILD: the time from starting `quorlite 127.0.0.1` to
# its result line, against quord on loopback, beside ntponce, a baseline
# started the same way that makes one plain 48-octet exchange with the same
# quord. Runs inside the sandbox (bench/run starts it there). Rounds
# alternate between the two so a change in the machine's load falls on
# both; the median of all runs of each counts. Prints both medians and
# their ratio. Every step is bounded.
set -eu
build="${1:-build}"
runs="${QUOR_BENCH_RUNS:-10}"
rounds=5
timer="$build/bench/startline"
baseline="$build/bench/ntponce"
lite="$build/quorlite/quorlite"
quord="$build/quord/quord"
bench=bench_quorlite
. "$(dirname "$0")/lib/common.sh"
bench_need "$timer" "$baseline" "$lite" "$quord"

# An orphan server at stratum 5, synchronized within a second or two.
start_orphan_quord "$baseline"

: >"$work/lite.times"
: >"$work/base.times"
r=0
while [ "$r" -lt "$rounds" ]; do
    "$timer" "$runs" "127.0.0.1 s5" "$lite" -K "$work/kod" 127.0.0.1 | run_times >>"$work/lite.times" || true
    "$timer" "$runs" "127.0.0.1 s5" "$baseline" 127.0.0.1 | run_times >>"$work/base.times" || true
    r=$((r + 1))
done

compare quorlite "$work/lite.times" ntponce "$work/base.times" "to the result line" \
    "median under 20 ms, ratio under 5"
