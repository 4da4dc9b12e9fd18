#!/bin/sh
# The telephone time service driver on a direct line (no number: it asks
# with "T"): /dev/acts0 is fakemodem's pty as a USNO line giving 20 codes,
# each with its on-time mark, a second apart for each "T"; the modem-line
# shim is preloaded, /var/spool/lock is private. One daemon in manual mode
# (mode 2): for 60 s nothing is written; flag1, set by quorctl, starts a
# call within 2 s, whose codes are delivered (refid USNO), and is clear
# after. Then flag1 with flag2: a live foreign lock gives "acts: port
# busy" and no write; a stale lock is replaced, holds the daemon's pid
# during the call and is gone after it.
set -eu
if [ -z "${QUOR_DEVNS:-}" ]; then
    QUOR_DEVNS=1 exec "$QUOR_BUILD/tests/refclock/devns" --spool-lock /bin/sh "$0" "$@"
fi
. "$(dirname "$0")/lib/quord_e2e.sh"
. "$(dirname "$0")/lib/refclock_e2e.sh"
query="$QUOR_BUILD/quorquery/quorquery"
log="$work/quord.log"
logs="quord.log quord.out fakemodem.out modem.log shim.log stats/clockstats stats/protostats"
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0"
export QUOR_MODEM_LOG="$work/shim.log"
: >"$QUOR_MODEM_LOG"
lock=/var/spool/lock/LCK..cua0
printf '1 MD5 secret\n' >"$work/keys"
chmod 600 "$work/keys"

fake_modem -T usno_second -c 20 /dev/acts0
clock_conf "server 127.127.18.0 mode 2 minpoll 4" "keys $work/keys" "trustedkey 1" \
    "requestkey 1" "enable mode7" "statistics protostats" \
    "filegen protostats file protostats type none enable"
LD_PRELOAD="$LD_PRELOAD $QUOR_BUILD/tests/refclock/libmodemshim.so" \
    start_daemon "$log" "$work/quord.out" -c "$work/quord.conf" || fail "daemon did not start"
fudge_flags() {
    "$QUOR_BUILD/quorctl/quorctl" -n -c "keyid 1" -c "passwd secret" \
        -c "fudge 127.127.18.0 flags $1" 127.0.0.1 >"$work/quorctl.out" 2>&1 ||
        fail "quorctl fudge: $(cat "$work/quorctl.out")"
}
cv() { "$query" -n -c "cv &1" 127.0.0.1 | tr -d '\n'; }
delivered() { [ "$(awk '$3 == "127.127.18.0"' "$work/stats/clockstats" 2>/dev/null | wc -l)" -eq "$1" ]; }
asked() { grep -q '^[0-9.]* T' "$work/modem.log"; }
# The call: T asked at once, then a '*' echoed for each of the 20 marks.
call_heard() { [ "$(heard "$work/modem.log")" = "$1T********************" ]; }

# Manual mode: the polls (every 16 s) call nobody.
sleep 60
[ -z "$(heard "$work/modem.log")" ] || fail "manual mode wrote: $(heard "$work/modem.log")"

# flag1 by hand: the call within 2 s, its codes taken, flag1 cleared.
fudge_flags 1
wait_until 2 asked || fail "no T within 2 s of flag1"
wait_until 60 call_heard "" || fail "the driver wrote: $(heard "$work/modem.log")"
wait_until 10 delivered 1 || fail "no delivery"
line=$(awk '$3 == "127.127.18.0"' "$work/stats/clockstats")
case "$line" in *" UTC") ;; *) fail "the clockstats line is no USNO code: $line" ;; esac
grep -qF "no timecodes" "$work/stats/protostats" && fail "the codes were not taken"
c=$(cv)
case "$c" in *"refid=USNO"*) ;; *) fail "no refid USNO: $c" ;; esac
case "$c" in *"flags=0,"* | *"flags=0") ;; *) fail "flag1 is still set: $c" ;; esac

# flag1 and flag2 with a live foreign lock: refused, nothing written, the
# lock kept.
before=$(heard "$work/modem.log")
echo $$ >"$lock"
fudge_flags 3
wait_for "$work/stats/protostats" "acts: port busy" 10 || fail "no \"acts: port busy\""
sleep 2
[ "$(heard "$work/modem.log")" = "$before" ] || fail "a locked port was written: $(heard "$work/modem.log")"
[ "$(cat "$lock")" = "$$" ] || fail "the foreign lock was touched: $(cat "$lock")"

# With a stale lock (its process gone) the lock is the daemon's during the
# call and gone after.
sh -c 'exit 0' &
gone=$!
wait "$gone" || true
echo "$gone" >"$lock"
fudge_flags 3
locked_by_daemon() { [ "$(cat "$lock" 2>/dev/null)" = "$pid" ]; }
wait_until 5 locked_by_daemon || fail "the lock holds $(cat "$lock" 2>&1), not $pid"
wait_until 60 call_heard "$before" || fail "the driver wrote: $(heard "$work/modem.log")"
wait_until 10 not test -e "$lock" || fail "the lock outlived the call"
wait_until 10 delivered 2 || fail "no delivery of the second call"
case "$(cv)" in *"flags=2,"* | *"flags=2") ;; *) fail "flag1 is still set (flag2 alone wanted): $(cv)" ;; esac
stop_daemon
echo "refclock_acts_direct: all checks passed"
