#!/bin/sh
# The telephone time service driver on a direct line (no number: it asks
# with "T"), /dev/acts0 a pty that ptyplay plays as a USNO line answering
# each "T" with a code and an on-time mark a second, the modem-line shim
# preloaded, a private /var/spool/lock. Three runs of the daemon in manual
# mode (mode 2): without flag1 nothing is written for 60 s; with flag1 and
# flag2 a live foreign lock gives "acts: port busy" and no write; with a
# stale lock the call starts at once, replaces the lock, takes the codes
# (refid USNO) and removes the lock, and flag1 is clear after (flags 2).
set -eu
if [ -z "${QUOR_DEVNS:-}" ]; then
    QUOR_DEVNS=1 exec "$QUOR_BUILD/tests/refclock/devns" --spool-lock /bin/sh "$0" "$@"
fi
. "$(dirname "$0")/lib/quord_e2e.sh"
. "$(dirname "$0")/lib/refclock_e2e.sh"
query="$QUOR_BUILD/quorquery/quorquery"
log="$work/quord.log"
logs="quord.log quord.out play.out transcript modem.log stats/clockstats stats/protostats"
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0"
export QUOR_MODEM_LOG="$work/modem.log"
: >"$QUOR_MODEM_LOG"
lock=/var/spool/lock/LCK..cua0

{
    echo "include acts.tpl"
    echo "start 2027-01-15T08:00:00Z"
    i=1
    while [ "$i" -le 22 ]; do
        printf '%s\n' "on T send {usno} after $i.2" "on T send {ontime} after $i.3"
        i=$((i + 1))
    done
    echo "at 280 end"
} >"$work/fixture"
play "$work/fixture" /dev/acts0
run() {
    clock_conf "server 127.127.18.0 mode 2 minpoll 4" "$@" "statistics protostats" \
        "filegen protostats file protostats type none enable"
    LD_PRELOAD="$LD_PRELOAD $QUOR_BUILD/tests/refclock/libmodemshim.so" \
        start_daemon "$log" "$work/quord.out" -c "$work/quord.conf" || fail "daemon did not start"
}
cv() { "$query" -n -c "cv &1" 127.0.0.1 | tr -d '\n'; }

# Manual mode: the polls call nobody.
run
sleep 60
[ -z "$(written "$work/transcript")" ] || fail "manual mode wrote: $(written "$work/transcript")"
stop_daemon

# flag1 with a live foreign lock: refused, nothing written, the lock kept.
echo $$ >"$lock"
run "fudge 127.127.18.0 flag1 1 flag2 1"
wait_for "$work/stats/protostats" "acts: port busy" 10 || fail "no \"acts: port busy\""
[ -z "$(written "$work/transcript")" ] || fail "a locked port was written: $(written "$work/transcript")"
[ "$(cat "$lock")" = "$$" ] || fail "the foreign lock was touched: $(cat "$lock")"
stop_daemon

# flag1 with a stale lock: replaced; the call asks with T at once.
sh -c 'exit 0' &
gone=$!
wait "$gone" || true
echo "$gone" >"$lock"
run "fudge 127.127.18.0 flag1 1 flag2 1"
asked() { [ "$(written "$work/transcript")" = T ]; }
wait_until 2 asked || fail "no T within 2 s: $(written "$work/transcript")"
[ "$(cat "$lock")" = "$pid" ] || fail "the lock holds $(cat "$lock"), not $pid"
delivered() { [ "$(awk '$3 == "127.127.18.0"' "$work/stats/clockstats" 2>/dev/null | wc -l)" -ge 1 ]; }
wait_until 60 delivered || fail "no delivery"
wait_until 5 not test -e "$lock" || fail "the lock outlived the call"
line=$(awk '$3 == "127.127.18.0"' "$work/stats/clockstats")
case "$line" in *" UTC") ;; *) fail "the clockstats line is no USNO code: $line" ;; esac
grep -qF "no timecodes" "$work/stats/protostats" && fail "the codes were not taken"
c=$(cv)
case "$c" in *"refid=USNO"*) ;; *) fail "no refid USNO: $c" ;; esac
case "$c" in *"flags=2"*) ;; *) fail "flag1 is still set (flag2 alone wanted): $c" ;; esac
stop_daemon
echo "refclock_acts_direct: all checks passed"
