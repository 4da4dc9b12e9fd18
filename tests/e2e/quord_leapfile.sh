#!/bin/sh
# The leap-second file from the configuration: a damaged file is reported
# with its line and refused, and the daemon goes on; a good one loads
# without a complaint.
set -eu
. "$(dirname "$0")/lib/quord_e2e.sh"
logs="*.log"
# Starts the daemon on a configuration naming the leap file, waits until
# it runs, and stops it again.
run_with() {
    printf 'leapfile "%s"\nrlimit memlock 0\n' "$1" >"$work/quord.conf"
    start_daemon "$2" "$work/out" -c "$work/quord.conf" || fail "daemon did not start"
    kill -0 "$pid" 2>/dev/null || fail "daemon ended"
    stop_daemon
}

printf '#@ 3991593600\n3550089600 35\n3439756800 34\n' >"$work/bad.list"
run_with "$work/bad.list" "$work/bad.log"
grep -qF "leapsecond file: line 3: transitions out of order" "$work/bad.log" ||
    fail "bad line not reported"
grep -qF "format error leapseconds file $work/bad.list" "$work/bad.log" || fail "bad file not refused"

printf '#$ 3676924800\n#@ 3991593600\n3439756800 34\n3550089600 35\n' >"$work/good.list"
run_with "$work/good.list" "$work/good.log"
grep -q "leapsecond\|leapseconds" "$work/good.log" && fail "good file reported"

run_with "$work/missing.list" "$work/missing.log"
grep -qF "leapseconds file $work/missing.list: No such file or directory" "$work/missing.log" ||
    fail "missing file not reported"
echo "quord_leapfile: all checks passed"
