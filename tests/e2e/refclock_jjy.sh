#!/bin/sh
# The JJY driver on a private /dev: five clocks, /dev/jjy0 to /dev/jjy4 in
# modes 1 to 5, each a pty that ptyplay plays one receiver model on, in
# Japan Standard Time, the daemon and the players on one simulated clock.
# Each player first checks the line as its model wants it; the polled
# models answer their commands, the Citizen sends a line every second.
# Every clock writes the JST line of each reply it takes and hands on a
# sample; the GPSclock01 does so with NMEA sentences and prompts between
# its answers. A sixth clock in mode 6 writes its start line, is refused
# and not started.
set -eu
if [ -z "${QUOR_DEVNS:-}" ]; then
    QUOR_DEVNS=1 exec "$QUOR_BUILD/tests/refclock/devns" /bin/sh "$0" "$@"
fi
. "$(dirname "$0")/lib/quord_e2e.sh"
. "$(dirname "$0")/lib/refclock_e2e.sh"
log="$work/quord.log"
logs="quord.log quord.out play*.out transcript* stats/clockstats stats/peerstats"
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0"

fixture() { # NAME LINE RULE...: a fixture of that line check and rules
    _f_name=$1 _f_line=$2
    shift 2
    {
        echo "include jjy.tpl"
        echo "start 2027-01-15T08:00:00Z"
        echo "zone +09:00"
        echo "expect line $_f_line"
        printf "%s\n" "$@"
        echo "at 200 end"
    } >"$work/$_f_name"
}
fixture jjy01 "9600 8N1 canonical" 'on date\r\n send {jjy01_date} after 0.1' \
    'on stim\r\n send {jjy01_stim} after 0.1'
fixture cdex "9600 8N1 raw" 'on \x051J\x03 send {cdex} after 0.1'
fixture lt2000 "9600 8N1 canonical" 'on C send {lt2000} after 0.1'
fixture citizen "4800 8N1 canonical"
# Its line every second, before the end.
sed -i '/^at 200 end$/d' "$work/citizen"
s=1
while [ "$s" -lt 200 ]; do
    echo "at $s send {citizen}"
    s=$((s + 1))
done >>"$work/citizen"
echo "at 200 end" >>"$work/citizen"
fixture gps "38400 8N1 canonical" 'on date\r\n send {gps_date} after 0.1' \
    'on time\r\n send {gps_time} after 0.1'

clock_conf "server 127.127.40.0 minpoll 4 mode 1" "server 127.127.40.1 minpoll 4 mode 2" \
    "server 127.127.40.2 minpoll 4 mode 3" "server 127.127.40.3 minpoll 4 mode 4" \
    "server 127.127.40.4 minpoll 4 mode 5" "server 127.127.40.5 minpoll 4 mode 6" \
    "statistics peerstats" "filegen peerstats file peerstats type none enable"
unit=0
for model in jjy01 cdex lt2000 citizen gps; do
    play "$work/$model" "/dev/jjy$unit" "$unit"
    unit=$((unit + 1))
done
start_daemon "$log" "$work/quord.out" -c "$work/quord.conf" || fail "daemon did not start"

# JST lines of a clock in clockstats, and its samples in peerstats.
jst_lines() {
    awk -v a="127.127.40.$1" '$3 == a && $5 ~ /^17:0[0-9]:[0-9][0-9]\.[0-9]$/ && $6 == "JST" &&
        $4 == "2027/01/15"' "$work/stats/clockstats" 2>/dev/null | wc -l
}
samples() { awk -v a="127.127.40.$1" '$3 == a' "$work/stats/peerstats" 2>/dev/null | wc -l; }
all_taken() {
    for _u in 0 1 2 3 4; do
        [ "$(jst_lines "$_u")" -ge 3 ] && [ "$(samples "$_u")" -ge 3 ] || return 1
    done
}
wait_until 150 all_taken || fail "not every clock took three replies:$(for u in 0 1 2 3 4; do
    printf ' %s:%s/%s' "$u" "$(jst_lines "$u")" "$(samples "$u")"
done)"
# A JJY clock the system peer: stratum 1, reference "JJY". (The Tristate
# replies name whole seconds, so the clocks disagree by up to a second and
# the daemon would step only after its stepout: not synchronized yet.)
jjy_peer() {
    reply=$("$QUOR_BUILD/tests/ntpprobe/ntpprobe" 127.0.0.1 123 4) || return 1
    case "$reply" in *" stratum=1 refid=4a4a5900 "*) return 0 ;; esac
    return 1
}
wait_until 60 jjy_peer || fail "no JJY clock the system peer; last reply: ${reply:-none}"

# Each player found its line as its model wants it, and no check failed.
for u in 0 1 2 3 4; do
    if grep -q 'did not\|the line is' "$work/play$u.out"; then
        fail "play $u: $(cat "$work/play$u.out")"
    fi
done

# What each model sent: its commands once per poll, in order.
begins() { case "$(written "$work/transcript$1")" in "$2"*) return 0 ;; esac; return 1; }
begins 0 'date\r\nstim\r\ndate\r\nstim\r\n' || fail "JJY01 wrote $(written "$work/transcript0")"
begins 1 '\x051J\x03\x051J\x03' || fail "JST2000 wrote $(written "$work/transcript1")"
begins 2 'C#C#' || fail "LT2000 wrote $(written "$work/transcript2")"
[ -z "$(written "$work/transcript3")" ] || fail "JJY200 wrote $(written "$work/transcript3")"
begins 4 'date\r\ntime\r\ndate\r\ntime\r\n' || fail "GPSclock01 wrote $(written "$work/transcript4")"

# The start lines, the Tristate command lines, the LT2000's half second.
for u in 0 1 2 3 4 5; do
    grep -qF "127.127.40.$u *Initialze*  /dev/jjy$u  mode=$((u + 1))" "$work/stats/clockstats" ||
        fail "no start line of unit $u"
done
grep -qE ' 127\.127\.40\.0 3: date -> O: 2027/01/15 FRI$' "$work/stats/clockstats" ||
    fail "no JJY01 date line"
grep -qE ' 127\.127\.40\.0 4: stim -> O: 17:0[0-9]:[0-9][0-9]$' "$work/stats/clockstats" ||
    fail "no JJY01 stim line"
grep -qE ' 127\.127\.40\.4 2: date -> O: 2027/01/15$' "$work/stats/clockstats" ||
    fail "no GPSclock01 date line"
grep -qE ' 127\.127\.40\.2 2027/01/15 17:0[0-9]:[0-9][0-9]\.5 JST$' "$work/stats/clockstats" ||
    fail "no LT2000 half second"
if grep -q 'BAD REPLY' "$work/stats/clockstats"; then
    fail "a bad reply: $(grep 'BAD REPLY' "$work/stats/clockstats" | head -n 1)"
fi

# Mode 6: refused and not started.
grep -qF "JJY receiver [ 127.127.40.5 mode 6 ] : Unsupported mode" "$log" ||
    fail "no unsupported-mode line"
[ ! -e /dev/jjy5 ] || fail "/dev/jjy5 exists"

stop_daemon
echo "refclock_jjy: all checks passed"
