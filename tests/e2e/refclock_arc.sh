#!/bin/sh
# The Arcron driver on a private /dev: /dev/arc0 an MSF clock in mode 0
# that answers each "o" and carriage return with its time (UK summer time
# across midnight into 1 March 2024), /dev/arc1 configured with a mode the
# driver does not know. The daemon and the player on one simulated clock.
# The request's characters leave 2 s apart, the replies reach clockstats
# with the unknown-quality digit and their samples the association.
set -eu
if [ -z "${QUOR_DEVNS:-}" ]; then
    QUOR_DEVNS=1 exec "$QUOR_BUILD/tests/refclock/devns" /bin/sh "$0" "$@"
fi
. "$(dirname "$0")/lib/quord_e2e.sh"
. "$(dirname "$0")/lib/refclock_e2e.sh"
log="$work/quord.log"
logs="quord.log quord.out play*.out transcript* stats/clockstats"
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0"

cat >"$work/fixture0" <<'FIXTURE'
include arc.tpl
start 2024-02-29T23:29:30Z
expect line 300 8N2 raw vmin 1 vtime 0
on o\r send {time}
on h\r send {syncing} after 1
on g\r send {synced} after 1
at 280 send \r
FIXTURE
cat >"$work/fixture1" <<'FIXTURE'
include arc.tpl
start 2024-02-29T23:29:30Z
at 280 send \r
FIXTURE
clock_conf "server 127.127.27.0 minpoll 4" "server 127.127.27.1 mode 4" "logconfig =allall"
play "$work/fixture0" /dev/arc0 0
play "$work/fixture1" /dev/arc1 1
start_daemon "$log" "$work/quord.out" -c "$work/quord.conf" || fail "daemon did not start"

wait_for "$log" "ARCRON: Invalid mode 4" 30 || fail "mode 4 was not refused"
grep -qF "MSF_ARCRON V1.3 2003/02/21: opening unit 0" "$log" || fail "no opening notice"

replies() { grep -cE ' 127\.127\.27\.0 o[0-9]{13}236$' "$work/stats/clockstats" 2>/dev/null || true; }
has_replies() { _n=$(replies); [ "${_n:-0}" -ge 3 ]; }
wait_until 150 has_replies || fail "too few replies in clockstats: $(cat "$work/stats/clockstats" 2>/dev/null)"
# Half past midnight on 1 March, local summer time: 23:29 and 23:30 UTC on
# 29 February.
grep -qE ' 8457[0-9]\.[0-9]+ 127\.127\.27\.0 o0029[0-9]{2}5010324236$' "$work/stats/clockstats" ||
    fail "replies not of 29 February/1 March: $(cat "$work/stats/clockstats")"

# 'o' and its carriage return 2 s apart.
awk '$2 == "o" { o = $1 } $2 == "\\r" && o != "" { d = $1 - o; if (d > 1.9 && d < 2.1) f = 1; o = "" }
    END { exit !f }' "$work/transcript0" || fail "o and CR not 2 s apart: $(cat "$work/transcript0")"

reach=$(clock_var 127.127.27.0 reach)
[ -n "$reach" ] && [ "$reach" != 0 ] && [ "$reach" != 000 ] || fail "no samples reached the association: reach $reach"
offset=$(clock_var 127.127.27.0 offset)
awk -v o="$offset" 'BEGIN { exit !(o > -1000 && o < 1000) }' || fail "offset $offset ms"

stop_daemon
echo "refclock_arc: all checks passed"
