#!/bin/sh
# The daemon reads its configuration file: --saveconfigquit writes back what
# it understood (and the saved text reads back to itself), a missing file
# and an unwritable save file are reported, the save never follows a
# symbolic link, statements in error are logged with line and column while
# the good ones still apply, and value and range messages name no position.
set -eu
. "$(dirname "$0")/lib/quord_e2e.sh"
example="$QUOR_SOURCE/examples/quord.conf"
logs="*.log *.err"

# The example, saved and saved again.
"$quord" -c "$example" -l "$work/save1.log" --saveconfigquit "$work/saved1.conf" 2>"$work/save1.err" ||
    fail "saveconfigquit on the example"
grep -qxF "configuration saved to $work/saved1.conf" "$work/save1.err" || fail "no saved message"
cat >"$work/expected.conf" <<'CONF'
driftfile "/var/lib/quor/quord.drift"
leapfile "/usr/share/zoneinfo/leap-seconds.list"
logconfig =syncall +sysevents +peerevents
statsdir "/var/log/quor/"
statistics loopstats peerstats
filegen loopstats file loopstats type day enable
filegen peerstats file peerstats type day enable
keys "/etc/quor/quor.keys"
trustedkey 1 2
controlkey 1
rlimit memlock 0
server 192.0.2.10 iburst
server 192.0.2.11 iburst
server 198.51.100.7 iburst prefer
restrict default notrap
restrict default limited kod nomodify notrap nopeer noquery
restrict :: mask :: limited kod nomodify notrap nopeer noquery
restrict 127.0.0.1
restrict ::1
restrict source limited kod nomodify notrap noquery
CONF
diff "$work/expected.conf" "$work/saved1.conf" || fail "saved example differs"
"$quord" -c "$work/saved1.conf" -l "$work/save2.log" --saveconfigquit "$work/saved2.conf" 2>/dev/null ||
    fail "saveconfigquit on the saved text"
cmp "$work/saved1.conf" "$work/saved2.conf" || fail "the saved text does not read back to itself"

# A missing file: reported, and the (empty) save is still written.
"$quord" -c "$work/none.conf" -l "$work/missing.log" --saveconfigquit "$work/empty.conf" 2>/dev/null ||
    fail "saveconfigquit without a configuration file"
grep -qF "getconfig: Couldn't open <$work/none.conf>" "$work/missing.log" || fail "no message for the missing file"
[ -f "$work/empty.conf" ] && [ ! -s "$work/empty.conf" ] || fail "no empty save file"

# A save file that cannot be made: the error number is the status.
status=0
"$quord" -c "$example" -l "$work/nodir.log" --saveconfigquit "$work/nodir/x.conf" 2>"$work/nodir.err" || status=$?
[ "$status" -ne 0 ] || fail "an unwritable save file reported success"
grep -qF "can not create save file $work/nodir/x.conf, error $status" "$work/nodir.err" ||
    fail "no message for the unwritable save file"

# A symbolic link at the save file is replaced, its target left alone.
echo "keep me" >"$work/target"
ln -s "$work/target" "$work/link.conf"
"$quord" -c "$example" -l "$work/link.log" --saveconfigquit "$work/link.conf" 2>/dev/null ||
    fail "saveconfigquit onto a symbolic link"
[ ! -L "$work/link.conf" ] || fail "the save went through the symbolic link"
[ "$(cat "$work/target")" = "keep me" ] || fail "the link target was overwritten"
cmp "$work/saved1.conf" "$work/link.conf" || fail "the save onto the link differs"

# A full file system: the failed write is reported, the old file kept.
if mkdir "$work/small" && mount -t tmpfs -o size=8k tmpfs "$work/small" 2>/dev/null; then
    echo "old" >"$work/small/full.conf"
    i=0
    while [ "$i" -lt 400 ]; do
        echo "server 10.0.$((i / 200)).$((i % 200 + 1)) iburst minpoll 6 maxpoll 10"
        i=$((i + 1))
    done >"$work/big.conf"
    status=0
    "$quord" -c "$work/big.conf" -l "$work/full.log" --saveconfigquit "$work/small/full.conf" \
        2>"$work/full.err" || status=$?
    grep -qxF -- "--saveconfigquit $work/small/full.conf error 28" "$work/full.err" ||
        fail "no message for the failed write"
    [ "$status" -eq 28 ] || fail "status $status after the failed write"
    [ "$(cat "$work/small/full.conf")" = "old" ] || fail "the old file was damaged"
    [ "$(ls "$work/small")" = "full.conf" ] || fail "the temporary file was left behind"
    umount "$work/small"
fi

# Statements in error: each logged with its line and column, the rest kept.
cat >"$work/errors.conf" <<'CONF'
server 10.9.8.7 iburst
server 10.9.8.6 bogusoption
tos ceiling 12
driftfile
mru maxage ten
restrict default nomodify
CONF
"$quord" -c "$work/errors.conf" -l "$work/errors.log" --saveconfigquit "$work/errors-saved.conf" 2>/dev/null ||
    fail "saveconfigquit on a file with errors"
grep -qF "syntax error in $work/errors.conf line 2, column" "$work/errors.log" || fail "line 2 error not logged"
grep -qF "syntax error in $work/errors.conf line 5, column" "$work/errors.log" || fail "line 5 error not logged"
for line in "server 10.9.8.7 iburst" "tos ceiling 12" 'driftfile ""' "restrict default nomodify"; do
    grep -qxF "$line" "$work/errors-saved.conf" || fail "good statement lost: $line"
done
grep -qF "10.9.8.6" "$work/errors-saved.conf" && fail "the statement in error was kept"

# Value and range messages stand alone after the log prefix: only the
# parser's syntax errors name a line and column.
# bare_line FILE TEXT: FILE has a line that is the log prefix and TEXT.
bare_line() {
    sed -n 's/^\([0-9 ][0-9] [A-Z][a-z][a-z] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] \)\{0,1\}quord\[[0-9]*\]: //p' "$1" |
        grep -qxF -- "$2"
}
printf 'server 127.0.0.1 minpoll 2\nrlimit memlock 0\n' >"$work/range.conf"
start_daemon "$work/range.log" "$work/range.out" -c "$work/range.conf" ||
    fail "the daemon did not start with minpoll 2"
bare_line "$work/range.log" "minpoll: provided value (2) is out of range [3-255])" ||
    fail "the minpoll range message is not on a line of its own"
stop_daemon
printf 'server 127.0.0.1\nttl -2147483649\n' >"$work/integer.conf"
status=0
timeout 20 "$quord" -n -c "$work/integer.conf" -l "$work/integer.log" >/dev/null 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "a number out of range gave status $status"
bare_line "$work/integer.log" "Integer cannot be represented: -2147483649" ||
    fail "the integer range message is not on a line of its own"

# The daemon itself starts from that file and runs.
start_daemon "$work/run.log" "$work/run.out" -c "$work/errors.conf" ||
    fail "the daemon did not start from a file with errors"
grep -qF "syntax error in $work/errors.conf line 2, column" "$work/run.log" || fail "running: line 2 error not logged"
kill -0 "$pid" || fail "the daemon ended"
stop_daemon
echo "PASS"
