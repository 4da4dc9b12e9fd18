#!/bin/sh
# quorslew as an administrator runs it: the tick values that follow from
# the clock-tick rate (100 per second on Linux), and every change request
# refused, since this system has neither kernel offsets nor a kernel
# memory device. Each option's output on both streams and its status.
set -eu
. "$(dirname "$0")/lib/quord_e2e.sh"
quorslew="$QUOR_BUILD/util/quorslew/quorslew"
logs="out err"

preset='PRESET tick = 10000 usec
PRESET quorslew = 5 usec'
full="$preset
KERNEL hz = 100
calculated hz = 100.00 Hz"
usage="usage: $quorslew [-Adkpqs] [-a newadj] [-t newtick]"
nofile="$quorslew: open : No such file or directory"

# check STATUS OUT ERR ARG...: quorslew with ARGs must end with STATUS and
# print exactly OUT on standard output and ERR on standard error.
check() {
    want_status=$1
    want_out=$2
    want_err=$3
    shift 3
    status=0
    "$quorslew" "$@" >"$work/out" 2>"$work/err" || status=$?
    [ "$status" -eq "$want_status" ] || fail "quorslew $*: status $status, want $want_status"
    [ "$(cat "$work/out")" = "$want_out" ] || fail "quorslew $*: standard output differs"
    [ "$(cat "$work/err")" = "$want_err" ] || fail "quorslew $*: standard error differs"
}

check 0 "$full" ""
check 0 "$full" "" -k
check 0 "" "" -q
check 0 "tick offset = 0
quorslew offset = 0
dosynctodr offset = 0
noprintf offset = 0
$full" "" -d

# Usage errors: status 2, nothing on standard output.
check 2 "" "$quorslew: unlikely value for quorslew: 0
$usage" -a 0
check 2 "" "$quorslew: unlikely value for tick: -5
$usage" -t -5
check 2 "" "$quorslew: unknown option -x
$usage" -x
check 2 "" "$quorslew: option requires argument -a
$usage" -a
check 2 "" "$usage" extra

# Changes: refused, status 1; the device that would take them is missing.
check 1 "$full" "$nofile" -a 7
check 1 "" "$nofile" -q -a 7
check 1 "$full" "No quorslew kernel variable
$nofile" -A
check 1 "$full" "No tick kernel variable
$nofile" -t 9000
check 1 "$full" "No noprintf kernel variable
$nofile" -p
check 1 "" "No dosynctodr kernel variable
$quorslew: can't find dosynctodr in namelist" -s
echo "quorslew: all checks passed"
