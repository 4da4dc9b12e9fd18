#!/bin/sh
# The HP 58503A driver on a private /dev: /dev/hpgps0 a pty that ptyplay
# plays the receiver on, one hour east of UTC, the daemon and the player on
# one simulated clock that starts just before local midnight of 1 January.
# The driver asks the receiver's identity and time zone, then its T2 time
# code at each poll, each answer rendered in local time when it leaves,
# its checksum included; every answer is a sample within a second, on
# both sides of midnight. With flag4 each accepted code brings the status
# screen, which the receiver ends with the error prompt "E-113>": the next
# answer's prompt makes the driver send "*CLS\r\r", the ordinary
# "scpi >" does not.
set -eu
if [ -z "${QUOR_DEVNS:-}" ]; then
    QUOR_DEVNS=1 exec "$QUOR_BUILD/tests/refclock/devns" /bin/sh "$0" "$@"
fi
. "$(dirname "$0")/lib/quord_e2e.sh"
. "$(dirname "$0")/lib/refclock_e2e.sh"
log="$work/quord.log"
logs="quord.log quord.out play.out transcript stats/clockstats stats/peerstats"
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0"

cat >"$work/fixture" <<'FIXTURE'
include hpgps.tpl
start 2026-12-31T22:58:40Z
zone +01:00
on *IDN?\r send {idn}
on :PTIME:TZONE?\r send {zone} after 0.1
on :PTIME:TCODE?\r send {tcode}
on :SYSTEM:PRINT?\r send {screen} after 0.1
at 200 end
FIXTURE
clock_conf "server 127.127.26.0 minpoll 4" "fudge 127.127.26.0 flag4 1" \
    "statistics peerstats" "filegen peerstats file peerstats type none enable"
play "$work/fixture" /dev/hpgps0
start_daemon "$log" "$work/quord.out" -c "$work/quord.conf" || fail "daemon did not start"

# Samples of the clock: peerstats seconds of the day and offsets.
samples() { awk '$3 == "127.127.26.0" { print $2, $5 }' "$work/stats/peerstats" 2>/dev/null; }
past_midnight() { samples | awk '$1 >= 82800 { n++ } END { exit !(n >= 2) }'; }
wait_until 150 past_midnight || fail "no two samples after local midnight: $(samples | tr '\n' ' ')"
# A reply names the second it leaves in: 0 to 1 s behind, and a little
# more when it leaves just before a whole second and arrives after it.
samples | awk '{ o = $2 < 0 ? -$2 : $2; if (o >= 1.1) exit 1 }' ||
    fail "a sample a second or more off: $(samples | tr '\n' ' ')"

# The queries: identity and zone first, then a time code per poll; the
# first answer after a screen carries the error prompt.
start='*IDN?\r:PTIME:TZONE?\r:PTIME:TCODE?\r:SYSTEM:PRINT?\r:PTIME:TCODE?\r*CLS\r\r:SYSTEM:PRINT?\r'
case "$(written "$work/transcript")" in
"$start"*) ;;
*) fail "the driver wrote $(written "$work/transcript")" ;;
esac
# A *CLS only after each error prompt: one fewer than the screens.
screens=$(grep -o 'SYSTEM:PRINT' "$work/transcript" | wc -l)
clears=$(grep -o 'CLS' "$work/transcript" | wc -l)
[ "$clears" -ge "$((screens - 1))" ] && [ "$clears" -le "$screens" ] ||
    fail "$clears clears for $screens screens"

# clockstats: the identity as a one-line screen, the zone, time codes of
# both years in local time, and a whole status screen on one line.
stats="$work/stats/clockstats"
grep -q ' 127\.127\.26\.0 ?HEWLETT-PACKARD,58503A,3625A01234,SCPI 1\.0$' "$stats" || fail "no identity"
grep -q ' 127\.127\.26\.0 scpi > +1,0$' "$stats" || fail "no time zone answer"
grep -qE ' 127\.127\.26\.0 (scpi >|E-113>) T220261231235[89][0-9]{2}00000[0-9A-F]{2}$' "$stats" ||
    fail "no time code before midnight"
grep -qE ' 127\.127\.26\.0 (scpi >|E-113>) T220270101000[0-9]{3}00000[0-9A-F]{2}$' "$stats" ||
    fail "no time code after midnight"
grep -q ' 127\.127\.26\.0 ?scpi > Receiver Status?SYNCHRONIZATION .*?End of status$' "$stats" ||
    fail "no status screen"

stop_daemon
echo "refclock_hpgps: all checks passed"
