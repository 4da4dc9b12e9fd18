#!/bin/sh
# The Forum Graphic driver on a private /dev: a station played on
# /dev/fgclock0 answers the initialisation request (the answer the driver
# skips) and each date request with the packed-decimal date and time,
# rendered at the request. Each request is 26 octets; the samples lie
# within a second of 0 (the answer's time is cut to the second).
set -eu
if [ -z "${QUOR_DEVNS:-}" ]; then
    QUOR_DEVNS=1 exec "$QUOR_BUILD/tests/refclock/devns" /bin/sh "$0" "$@"
fi
. "$(dirname "$0")/lib/quord_e2e.sh"
. "$(dirname "$0")/lib/refclock_e2e.sh"
. "$(dirname "$0")/lib/refclock_samples.sh"
log="$work/quord.log"
logs="quord.log quord.out play.out transcript stats/clockstats stats/peerstats"
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0"

cat >"$work/fixture" <<'FX'
include fg.tpl
start 2027-01-15T08:00:00Z
on \x10H\x10\r send init\r after 0.05
on \x10D\x10\r send {fganswer}
at 250 end
FX
clock_conf "server 127.127.37.0 minpoll 4"
peerstats_conf
play "$work/fixture" /dev/fgclock0
start_daemon "$log" "$work/quord.out" -c "$work/quord.conf" || fail "daemon did not start"

zeros=$(printf '\\x00%.0s' $(seq 22))
requests() { [ "$(written "$work/transcript" | grep -oF "\\x10D\\x10\\r$zeros" | wc -l)" -ge "$1" ]; }
wait_until 150 requests 3 || fail "the driver wrote: $(written "$work/transcript")"
case "$(written "$work/transcript")" in
"\\x10H\\x10\\r$zeros\\x10D"*) ;;
*) fail "the driver did not initialise first: $(written "$work/transcript")" ;;
esac
# The answer is cut to its second and read a moment after it was
# rendered: each sample lies between -1 s less that moment and 0.
wait_until 30 samples_within 127.127.37.0 3 1.05 || fail "offsets: $(offsets 127.127.37.0)"
grep -qE ' 127\.127\.37\.0 2027 15 8 [0-9]+ [0-9]+$' "$work/stats/clockstats" ||
    fail "no decoded time in clockstats"

stop_daemon
echo "refclock_fg: all checks passed"
