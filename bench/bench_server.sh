#!/bin/sh
# bench_server.sh BUILD: the daemon's server path against a plain UDP echo.
# Runs inside the sandbox (bench/run starts it there). Three figures, each
# the median of several rounds in which the two servers take turns, so a
# change in the machine's load falls on both; the ratios are the medians of
# the rounds' own ratios (each round's two runs are next to each other in
# time):
#   light load  server CPU per request with one request in flight,
#               quord/echo (aim at most 1.05);
#   saturation  replies per second with 32 requests in flight from one
#               socket, quord/echo (aim at least 1.0);
#   new sources with "mru maxdepth 100000", the rate while 100,000 new
#               source addresses arrive over the rate for 100 known ones
#               (aim at least 0.8); a fresh daemon each round.
# A daemon that gives no replies is reported, not a failure. Every step is
# bounded.
set -eu
build="${1:-build}"
count="${QUOR_BENCH_REQUESTS:-50000}"
light_count="${QUOR_BENCH_LIGHT:-3000}"
sources=100000
warmup=2000
rounds="${QUOR_BENCH_ROUNDS:-11}"
mru_rounds="${QUOR_BENCH_MRU_ROUNDS:-3}"
load="$build/bench/udpload"
echo_srv="$build/bench/udpecho"
quord="$build/quord/quord"
bench=bench_server
. "$(dirname "$0")/lib/common.sh"
bench_need "$load" "$echo_srv" "$quord"

# median FILE: the middle of the numbers in FILE, one a line.
median() { sort -n "$1" | awk '{ v[NR] = $1 } END { print (NR ? v[int((NR + 1) / 2)] : 0) }'; }
# ratios A B: the median of the line-by-line ratios A/B of two files.
ratios() {
    paste "$1" "$2" | awk '$2 > 0 { printf "%.4f\n", $1 / $2 }' >"$work/ratios"
    median "$work/ratios"
}
# cpu_ns PID: nanoseconds the process has run on a CPU so far.
cpu_ns() { cut -d' ' -f1 "/proc/$1/schedstat"; }

# light NAME PORT PID: one run with one request in flight; appends the
# server's CPU nanoseconds per reply to $work/NAME.light.
light() {
    before=$(cpu_ns "$3")
    line=$("$load" -n "$light_count" -w 1 -t 20 127.0.0.1 "$2" | head -1)
    after=$(cpu_ns "$3")
    replies=$(field replies "$line")
    [ "${replies:-0}" -gt 0 ] || { echo 0 >>"$work/$1.light"; return 0; }
    echo $(((after - before) / replies)) >>"$work/$1.light"
}
# saturate NAME PORT: one burst; appends replies/s to $work/NAME.rate.
saturate() {
    line=$("$load" -n "$count" -t 5 127.0.0.1 "$2" | head -1)
    printf '%s\n' "$line" >>"$work/$1.lines"
    echo "$(field rate "$line")" >>"$work/$1.rate"
}

"$echo_srv" -t 600 127.0.0.1 0 >"$work/echo.out" 2>&1 &
echo_pid=$!
wait_for "$work/echo.out" "^udpecho: ready on " || { echo "bench_server: udpecho did not start" >&2; exit 1; }
echo_port=$(sed -n 's/^udpecho: ready on .* port \([0-9]*\)$/\1/p' "$work/echo.out")
start_quord "$work/quord.log"

"$load" -n "$warmup" -t 5 127.0.0.1 "$echo_port" >/dev/null
"$load" -n "$warmup" -t 5 127.0.0.1 123 >/dev/null

echo "light load: $light_count requests, one in flight, median of $rounds:"
r=0
while [ "$r" -lt "$rounds" ]; do
    light echo "$echo_port" "$echo_pid"
    light quord 123 "$quord_pid"
    r=$((r + 1))
done
echo_cpu=$(median "$work/echo.light")
quord_cpu=$(median "$work/quord.light")
light_ratio=$(ratios "$work/quord.light" "$work/echo.light")
printf 'echo   cpu_ns_per_request=%s (rounds: %s)\n' "$echo_cpu" "$(tr '\n' ' ' <"$work/echo.light")"
printf 'quord  cpu_ns_per_request=%s (rounds: %s)\n' "$quord_cpu" "$(tr '\n' ' ' <"$work/quord.light")"

echo "saturation: $count requests (version 4, mode 3, 48 octets), 32 in flight, median of $rounds:"
r=0
while [ "$r" -lt "$rounds" ]; do
    saturate echo "$echo_port"
    saturate quord 123
    r=$((r + 1))
done
echo_rate=$(median "$work/echo.rate")
quord_rate=$(median "$work/quord.rate")
rate_ratio=$(ratios "$work/quord.rate" "$work/echo.rate")
printf 'echo   %s\n' "$(tail -1 "$work/echo.lines")"
printf 'quord  %s\n' "$(tail -1 "$work/quord.lines")"
printf 'echo   rates: %s\n' "$(tr '\n' ' ' <"$work/echo.rate")"
printf 'quord  rates: %s\n' "$(tr '\n' ' ' <"$work/quord.rate")"
stop "$quord_pid"
quord_pid=

echo "new sources: mru maxdepth $sources; 100,000 requests from 100 known sources, then from $sources new ones, fresh daemon, median of $mru_rounds:"
printf 'mru maxdepth %s\n' "$sources" >"$work/mru.conf"
r=0
while [ "$r" -lt "$mru_rounds" ]; do
    start_quord "$work/mru$r.log" -c "$work/mru.conf"
    "$load" -n 1000 -s 100 -t 5 127.0.0.1 123 >/dev/null
    line=$("$load" -n 100000 -s 100 -t 20 127.0.0.1 123 | head -1)
    echo "$(field rate "$line")" >>"$work/known.rate"
    line=$("$load" -n "$sources" -s "$sources" -a 127.2.0.0 -t 20 127.0.0.1 123 | head -1)
    echo "$(field rate "$line")" >>"$work/new.rate"
    printf 'quord  new sources: %s\n' "$line"
    stop "$quord_pid"
    quord_pid=
    line=$("$load" -n "$sources" -s "$sources" -a 127.2.0.0 -t 20 127.0.0.1 "$echo_port" | head -1)
    echo "$(field rate "$line")" >>"$work/echo_new.rate"
    r=$((r + 1))
done
known_rate=$(median "$work/known.rate")
new_rate=$(median "$work/new.rate")
new_ratio=$(ratios "$work/new.rate" "$work/known.rate")
echo_new_rate=$(median "$work/echo_new.rate")
printf 'quord  known sources rates: %s\n' "$(tr '\n' ' ' <"$work/known.rate")"
printf 'quord  new sources rates: %s\n' "$(tr '\n' ' ' <"$work/new.rate")"
printf 'echo   new sources rates: %s\n' "$(tr '\n' ' ' <"$work/echo_new.rate")"
stop "$echo_pid"
echo_pid=

if [ "${quord_rate:-0}" -eq 0 ] || [ "${quord_cpu:-0}" -eq 0 ]; then
    echo "quord gave no replies: no ratio (echo: $echo_rate replies/s)"
    exit 0
fi
if [ "${echo_rate:-0}" -eq 0 ] || [ "${echo_cpu:-0}" -eq 0 ]; then
    echo "the echo server gave no replies: no ratio" >&2
    exit 1
fi
awk -v qc="$quord_cpu" -v ec="$echo_cpu" -v q="$quord_rate" -v e="$echo_rate" \
    -v k="$known_rate" -v n="$new_rate" -v en="$echo_new_rate" \
    -v lr="$light_ratio" -v rr="$rate_ratio" -v nr="$new_ratio" 'BEGIN {
    printf "light load CPU per request: quord %d ns, echo %d ns, ratio %.2f (aim <= 1.05: %s)\n",
           qc, ec, lr, (lr <= 1.05) ? "met" : "MISSED"
    printf "saturation replies: quord %d/s, echo %d/s, ratio %.2f (aim >= 1.00: %s)\n",
           q, e, rr, (rr >= 1.0) ? "met" : "MISSED"
    printf "new sources: quord %d/s while %d new arrive, %d/s from known ones, ratio %.2f (aim >= 0.80: %s; echo %d/s)\n",
           n, 100000, k, nr, (nr >= 0.8) ? "met" : "MISSED", en
}'
