# Shared start of the quorkeys scripts, sourced by each of them:
#     . "$(dirname "$0")/lib/quorkeys.sh"
# (This folder is not matched by the tests' *.sh pattern.) The scripts run
# in a fresh folder that is also $HOME, since the program reads
# $HOME/.ntprc; nothing is written anywhere else. It gives fail, run,
# expect_err, expect_no_err, host and the openssl checks.
set -eu
quorkeys="$QUOR_BUILD/util/quorkeys/quorkeys"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
HOME="$work"
export HOME
# Option presets from the caller's environment would change every run.
for v in $(env | sed -n 's/^\(QUORKEYS[A-Z_]*\)=.*/\1/p'); do unset "$v"; done
host=$(hostname)

# fail MESSAGE: says what failed, shows the last run's output, stops.
fail() {
    echo "FAIL: $*" >&2
    for f in out err; do
        [ -f "$work/$f" ] && { echo "--- $f"; tail -n 40 "$work/$f"; }
    done >&2
    exit 1
}
# run ARG...: runs quorkeys with standard output in out and standard error
# in err (progress lines end in carriage returns: one per line there); the
# exit status in $rc.
run() {
    rc=0
    "$quorkeys" "$@" >"$work/out" 2>"$work/err.raw" || rc=$?
    tr '\r' '\n' <"$work/err.raw" >"$work/err"
}
# expect_status N: the last run ended with status N.
expect_status() { [ "$rc" -eq "$1" ] || fail "exit status $rc, not $1"; }
# expect_err TEXT / expect_no_err TEXT: a whole line of standard error.
expect_err() { grep -qxF -- "$1" "$work/err" || fail "no line: $1"; }
expect_no_err() { ! grep -qF -- "$1" "$work/err" || fail "unexpected: $1"; }
# link_target NAME: where the link points.
link_target() { readlink "$1" || fail "$1 is no link"; }
# mode_of FILE: its permission bits in octal.
mode_of() { stat -c %a "$1"; }
# cert_text: the certificate the cert link names, as openssl shows it.
cert_text() { openssl x509 -in "ntpkey_cert_$1" -noout -text; }
# fresh NAME: a new empty folder under the work folder becomes the current
# one ($HOME stays the work folder).
fresh() {
    mkdir "$work/$1"
    cd "$work/$1"
}
# stamp_near_now NAME: the file stamp after the last dot is the time of
# the run in NTP seconds, give or take a minute.
stamp_near_now() {
    _s=${1##*.}
    _now=$(($(date +%s) + 2208988800))
    [ $((_now - _s)) -ge 0 ] && [ $((_now - _s)) -le 60 ] || fail "stamp of $1 is not now ($_now)"
}
