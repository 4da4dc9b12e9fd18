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
printf 'tos orphan 5 orphanwait 0\nrestrict default nomodify notrap nopeer noquery\nrlimit memlock 0\n' \
    >"$work/quord.conf"
start_quord "$work/quord.log" -c "$work/quord.conf"
i=0
until "$baseline" 127.0.0.1 2>/dev/null | grep -q " s5\$"; do
    i=$((i + 1))
    [ "$i" -lt 100 ] || { echo "bench_quorlite: quord did not come to stratum 5" >&2; exit 1; }
    sleep 0.2
done

: >"$work/lite.times"
: >"$work/base.times"
r=0
while [ "$r" -lt "$rounds" ]; do
    "$timer" "$runs" "127.0.0.1 s5" "$lite" -K "$work/kod" 127.0.0.1 | run_times >>"$work/lite.times" || true
    "$timer" "$runs" "127.0.0.1 s5" "$baseline" 127.0.0.1 | run_times >>"$work/base.times" || true
    r=$((r + 1))
done

lite_med=$(median_of "$work/lite.times")
base_med=$(median_of "$work/base.times")
echo "quorlite: $(wc -l <"$work/lite.times") runs, median $lite_med ms to the result line"
echo "ntponce:  $(wc -l <"$work/base.times") runs, median $base_med ms to the reply line"
if [ "$lite_med" = none ] || [ "$base_med" = none ]; then
    echo "ratio quorlite/ntponce: none (a program gave no line)"
else
    awk -v a="$lite_med" -v b="$base_med" \
        'BEGIN { printf "ratio quorlite/ntponce: %.2f (aim: median under 20 ms, ratio under 5)\n", a / b }'
fi
