#!/bin/sh
# quorlite against a real quord on loopback (an orphan server at stratum
# 5, synchronized within a second or two): the result line in three time
# zones, names and several servers with and without --wait, and, under the
# simulated clock, the step and the slew of -S -s -M 500 and the
# " [excess]" of a reply after the clock was set. Every run gets -K with a
# file of this run's own.
set -eu
. "$(dirname "$0")/lib/quord_e2e.sh"
. "$(dirname "$0")/lib/quorlite_e2e.sh"
probe="$QUOR_BUILD/tests/ntpprobe/ntpprobe"
simlib="$QUOR_BUILD/tests/simclock/libsimclock.so"
simprobe="$QUOR_BUILD/tests/simclock/simclock_probe"
logs="*.out *.err quord.log"
cleanup() { umount /etc/hosts 2>/dev/null || true; }
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0"

start_orphan_daemon "restrict default nomodify notrap nopeer noquery"
wait_until 30 at_stratum_5 || fail "quord did not come to stratum 5"
wait_until 10 sh -c "'$probe' ::1 123 4 2>/dev/null | grep -q 'leap=0'" || fail "quord not on ::1"

line="^$stamp \([+-][0-9]{4}\) [+-][0-9]+\.[0-9]{6} \+/- [0-9]+\.[0-9]{6}"

# The local time and the zone's standard offset, in three zones; the line's
# date and time of day to the minute is that of date in the same zone, read
# just before or just after.
for zone in "XXX-1 +0100" "XXX5 -0500" "XXX-5:30 +0530"; do
    set -- $zone
    before=$(TZ=$1 date '+%Y-%m-%d %H:%M')
    with="TZ=$1"
    lite "tz$2" 127.0.0.1
    with=
    after=$(TZ=$1 date '+%Y-%m-%d %H:%M')
    [ "$status" -eq 0 ] || fail "TZ=$1: exit status $status"
    zre=$(printf '%s' "$2" | sed 's/+/\\+/')
    has "tz$2" "^$stamp \\($zre\\) [+-]0\\.[0-9]{6} \\+/- [0-9]+\\.[0-9]{6} 127\\.0\\.0\\.1 s5\$"
    got=$(grep -E "^$stamp" "$work/tz$2.out" | cut -c1-16 | head -n 1)
    [ "$got" = "$before" ] || [ "$got" = "$after" ] || fail "TZ=$1: $got is not $before"
done

# A name shows name and address; with -c every address of the name is
# asked, and --wait waits for them all. The name comes from a hosts file
# of the test's own.
printf '127.0.0.1 localhost ntp.test\n::1 localhost ntp.test\n' >"$work/hosts"
mount --bind "$work/hosts" /etc/hosts || fail "cannot mount the hosts file"
lite name ntp.test
has name "$line ntp\.test (127\.0\.0\.1|::1) s5\$"
[ "$(count name "$line")" -eq 1 ] || fail "name: not one result"
lite conc --wait -c ntp.test
has conc "$line ntp\.test 127\.0\.0\.1 s5\$"
has conc "$line ntp\.test ::1 s5\$"
# Several servers: one result without --wait, one each with it.
lite two 127.0.0.1 ::1
[ "$(count two "$line")" -eq 1 ] || fail "two servers without --wait: $(cat "$work/two.out")"
lite two_wait --wait 127.0.0.1 ::1
[ "$(count two_wait "$line")" -eq 2 ] || fail "two servers with --wait: $(cat "$work/two_wait.out")"
lite two_nowait --no-wait 127.0.0.1 ::1
[ "$(count two_nowait "$line")" -eq 1 ] || fail "two servers with --no-wait"

# Under the simulated clock: -S -s -M 500 steps an offset of 0.6 s and
# slews one of 0.4 s.
sim_offset() { SIMCLOCK_STATE="$1" LD_PRELOAD="$simlib" "$simprobe" offset; }
sim_slew() { SIMCLOCK_STATE="$1" LD_PRELOAD="$simlib" "$simprobe" slew; }
between() { awk -v v="$1" -v lo="$2" -v hi="$3" 'BEGIN { exit !(v >= lo && v <= hi) }'; }

with="SIMCLOCK_STATE=$work/step.state SIMCLOCK_OFFSET=-0.6 LD_PRELOAD=$simlib"
lite step -S -s -M 500 127.0.0.1
[ "$status" -eq 0 ] || fail "step: exit status $status"
has step "$line 127\.0\.0\.1 s5\$"
off=$(sim_offset "$work/step.state")
between "$off" -0.05 0.05 || fail "after the step the clock is $off s off"
left=$(sim_slew "$work/step.state")
between "$left" -0.001 0.001 || fail "a step left a slew of $left s"

with="SIMCLOCK_STATE=$work/slew.state SIMCLOCK_OFFSET=-0.4 LD_PRELOAD=$simlib"
lite slew -S -s -M 500 127.0.0.1
[ "$status" -eq 0 ] || fail "slew: exit status $status"
off=$(sim_offset "$work/slew.state")
between "$off" -0.45 -0.3 || fail "a slew stepped the clock to $off s"
left=$(sim_slew "$work/slew.state")
between "$left" 0.3 0.45 || fail "the slew left is $left s, not about 0.4"

# A second reply after the clock was set: shown with " [excess]", the
# clock not set again.
with="SIMCLOCK_STATE=$work/excess.state SIMCLOCK_OFFSET=-0.6 LD_PRELOAD=$simlib"
lite excess -S --wait 127.0.0.1 ::1
with=
[ "$status" -eq 0 ] || fail "excess: exit status $status"
[ "$(count excess "$line [^ ]+ s5\$")" -eq 1 ] || fail "excess: not one plain result"
[ "$(count excess "$line [^ ]+ s5 \[excess\]\$")" -eq 1 ] || fail "excess: no [excess] line"
off=$(sim_offset "$work/excess.state")
between "$off" -0.05 0.05 || fail "after one step the clock is $off s off"

stop_daemon
echo "quorlite_quord: all checks passed"
