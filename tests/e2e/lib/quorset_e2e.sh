# What the quorset scripts share, sourced after quord_e2e.sh: scripted
# responders (tests/ntpresponder) and one quorset run at a time.
#     start_responder NAME ADDRESS [SETTINGS]  a responder on ADDRESS:123,
#                                             its requests logged in NAME.log
#     client_requests NAME [FROM]             how many client requests it
#                                             logged (from FROM alone)
#     run_quorset ARG...                      quorset's standard output in
#                                             $work/out, standard error in
#                                             $work/err, status in status
#     out_has TEXT / err_has TEXT / out_lacks TEXT
# shellcheck disable=SC2034 # used by the scripts that source this
quorset="$QUOR_BUILD/quorset/quorset"
responder="$QUOR_BUILD/tests/ntpresponder/ntpresponder"
# Every reply: a stratum-1 server with a GPS reference, root delay 1/256 s
# and root dispersion 1/128 s; a test's SETTINGS (ntpresponder's comma-
# separated reply settings) come after, so they override these.
responder_reply="stratum=1,refid=GPS,rootdelay=0.00390625,rootdisp=0.0078125"
responders=
stop_responders() {
    for p in $responders; do kill "$p" 2>/dev/null || true; done
}
# A script with more to clean up defines cleanup again and calls this.
cleanup() { stop_responders; }
start_responder() {
    _sr_name=$1
    _sr_addr=$2
    rm -f "$work/$_sr_name.ready"
    : >"$work/$_sr_name.log"
    # It outlives any run of the script (CTest ends one after 300 s);
    # cleanup ends it.
    "$responder" -a "$_sr_addr" -t 290 -l "$work/$_sr_name.log" -r "$work/$_sr_name.ready" \
        "$responder_reply${3:+,$3}" >>"$work/$_sr_name.log" 2>&1 &
    responders="$responders $!"
    wait_until 10 test -e "$work/$_sr_name.ready" || fail "responder $_sr_name did not start"
}
client_requests() {
    grep -c "^len=[0-9]* li=[0-9] vn=[0-9] mode=3 .* from=${2:-[0-9.]*}:[0-9]*\$" "$work/$1.log" || true
}
run_quorset() {
    status=0
    "$quorset" "$@" >"$work/out" 2>"$work/err" || status=$?
}
out_has() { grep -qF -- "$1" "$work/out" || fail "no '$1' on standard output"; }
err_has() { grep -qF -- "$1" "$work/err" || fail "no '$1' on standard error"; }
out_lacks() { ! grep -qF -- "$1" "$work/out" || fail "'$1' on standard output"; }
expect_status() { [ "$status" -eq "$1" ] || fail "${2:-quorset} ended with status $status, want $1"; }
# offset_between PATTERN LOW HIGH: the number after PATTERN on standard
# output lies between LOW and HIGH.
offset_between() {
    _ob=$(sed -n "s/.*$1 \\(-\\{0,1\\}[0-9.]*\\).*/\\1/p" "$work/out" | head -n 1)
    [ -n "$_ob" ] || fail "no '$1' with a number on standard output"
    awk -v v="$_ob" -v lo="$2" -v hi="$3" 'BEGIN { exit !(v >= lo && v <= hi) }' ||
        fail "'$1 $_ob' is not between $2 and $3"
}
