#!/bin/sh
# The Arbiter 1088 driver on a private /dev: three receivers played on
# /dev/gps0 (mode 0), /dev/gps1 (mode 1 with the position queries, flag4)
# and /dev/gps2 (mode 2, refused at start). Each poll asks for the time
# quality and status (and the position), starts the broadcast, takes a
# time code and stops the broadcast; the player answers each command and
# sends two time codes after a start, rendered at the moment they leave
# (with flag4 the first is taken, and the second comes after the stop).
set -eu
if [ -z "${QUOR_DEVNS:-}" ]; then
    QUOR_DEVNS=1 exec "$QUOR_BUILD/tests/refclock/devns" /bin/sh "$0" "$@"
fi
. "$(dirname "$0")/lib/quord_e2e.sh"
. "$(dirname "$0")/lib/refclock_e2e.sh"
. "$(dirname "$0")/lib/refclock_samples.sh"
log="$work/quord.log"
logs="quord.log quord.out play*.out transcript* stats/clockstats stats/peerstats"
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0"

# A receiver whose broadcast starts with B5 (mode 0) or O5 (mode 1).
receiver() {
    cat <<FX
include arbiter.tpl
start 2027-01-15T08:00:00Z
on TQ send TQ0\r\n after 0.05
on SR send SR00000042\r\n after 0.05
on LA send LAN48:07:02.2\r\n after 0.05
on LO send LOE011:31:00.0\r\n after 0.05
on LH send LH0519.4\r\n after 0.05
on DB send DB12.5\r\n after 0.05
on ${1}5 send {arbtime} after 0.05
on ${1}5 send {arbtime} after 1.05
at 250 end
FX
}
receiver B >"$work/fixture0"
receiver O >"$work/fixture1"
receiver B >"$work/fixture2"
clock_conf "server 127.127.11.0 minpoll 4" "server 127.127.11.1 mode 1 minpoll 4 noselect" \
    "fudge 127.127.11.1 flag4 1" "server 127.127.11.2 mode 2 minpoll 4"
peerstats_conf
for unit in 0 1 2; do
    play "$work/fixture$unit" "/dev/gps$unit" "$unit"
done
start_daemon "$log" "$work/quord.out" -c "$work/quord.conf" || fail "daemon did not start"
wait_for "$log" "ARBITER: Invalid mode 2" || fail "mode 2 was not refused"

# The stop at start, then per poll the sequence, three polls at least.
polled() {
    case "$(written "$work/transcript$1")" in "$2"*) ;; *) return 1 ;; esac
    [ "$(written "$work/transcript$1" | grep -o "$3" | wc -l)" -ge 3 ]
}
wait_until 150 polled 0 B0 TQSRB5B0 || fail "unit 0 wrote: $(written "$work/transcript0")"
wait_until 30 polled 1 O0 TQSRLALOLHDBO5O0 || fail "unit 1 wrote: $(written "$work/transcript1")"
written "$work/transcript0" | grep -qE '[LO]' && fail "unit 0 wrote: $(written "$work/transcript0")"
[ "$(written "$work/transcript2")" = "" ] || fail "the refused unit wrote: $(written "$work/transcript2")"

# Samples within a second of 0 (the replies are rendered at the request,
# not on the second); the position once per poll in clockstats.
wait_until 30 samples_within 127.127.11.0 2 1 || fail "unit 0 offsets: $(offsets 127.127.11.0)"
samples_within 127.127.11.1 2 1 || fail "unit 1 offsets: $(offsets 127.127.11.1)"
grep -qF ' 127.127.11.1 N48:07:02.2 E011:31:00.0 0519.4 12.5' "$work/stats/clockstats" ||
    fail "no position line in clockstats"
# The time code reaches clockstats at the poll that delivers it.
wait_until 120 grep -qE ' 127\.127\.11\.0  27 015 08:0[0-9]:[0-9][0-9] UTC  0   00000042$' "$work/stats/clockstats" ||
    fail "no time code of unit 0 in clockstats"

stop_daemon
echo "refclock_arbiter: all checks passed"
