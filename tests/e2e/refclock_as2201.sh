#!/bin/sh
# The Austron 2201A driver on a private /dev: a receiver played on
# /dev/gps0 answers each "\r*toc\r" with its time of coincidence, rendered
# at the request, and two of the statistics commands with a count line and
# answer lines. With flag4 the driver sends one statistics command after
# each time code, in the list's order; each clockstats line holds a time
# code, the command after it and its answer. The daemon synchronizes to
# it: stratum 1, reference "GPS".
set -eu
if [ -z "${QUOR_DEVNS:-}" ]; then
    QUOR_DEVNS=1 exec "$QUOR_BUILD/tests/refclock/devns" /bin/sh "$0" "$@"
fi
. "$(dirname "$0")/lib/quord_e2e.sh"
. "$(dirname "$0")/lib/refclock_e2e.sh"
log="$work/quord.log"
logs="quord.log quord.out play.out transcript stats/clockstats"
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0"

cat >"$work/fixture" <<'FX'
include as2201.tpl
start 2027-01-15T08:00:00Z
on \r*toc\r send {toc}
on ITF\r send 2\r\nITF 1.5E-12\r\nITF 2.5E-12\r\n after 0.05
on ETF\r send 1\r\nETF 3.5E-12\r\n after 0.05
at 250 end
FX
clock_conf "server 127.127.10.0 minpoll 4" "fudge 127.127.10.0 flag4 1"
play "$work/fixture" /dev/gps0
start_daemon "$log" "$work/quord.out" -c "$work/quord.conf" || fail "daemon did not start"

wait_until 150 synced_to 47505300 || fail "not synchronized to the receiver; last reply: ${reply:-none}"
# Each poll's request, then the next statistics command.
polled() { written "$work/transcript" | grep -qE '^(\\r\*toc\\r)+ITF\\r(\\r\*toc\\r)+ETF\\r(\\r\*toc\\r)+LORAN ENSEMBLE\\r'; }
wait_until 30 polled || fail "the driver wrote: $(written "$work/transcript")"
grep -qE ' 127\.127\.10\.0 27:015:08:0[0-9]:[0-9][0-9]\.[0-9]{3} ITF ITF 1\.5E-12 ITF 2\.5E-12$' \
    "$work/stats/clockstats" || fail "no statistics line with the ITF answer"
grep -qE ' 127\.127\.10\.0 27:015:08:0[0-9]:[0-9][0-9]\.[0-9]{3} ETF ETF 3\.5E-12$' \
    "$work/stats/clockstats" || fail "no statistics line with the ETF answer"

stop_daemon
echo "refclock_as2201: all checks passed"
