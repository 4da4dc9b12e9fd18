#!/bin/sh
# quorquery against two running quord: each in a network namespace of its
# own (10.126.0.1 and 10.126.0.2, joined by a veth pair), quorquery beside
# the first. The system variables read cooked and raw, by name and from
# the variable list, with and without --old-rv; a variable written with a
# key given by -c "keyid" and -c "passwd", and refused with a wrong one; a
# read signed with a wrong password; an unknown variable; both hosts in one
# run. Every line is checked against the output's format.
set -eu
. "$(dirname "$0")/lib/quord_e2e.sh"
. "$(dirname "$0")/lib/quorquery_e2e.sh"
logs="*.log *.out"
a_pid=
b_pid=
cleanup() {
    for p in $a_pid $b_pid; do kill -9 "$p" 2>/dev/null || true; done
    ip netns del qq_va 2>/dev/null || true
    ip netns del qq_vb 2>/dev/null || true
}
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0"

ip netns add qq_va
ip netns add qq_vb
veth_link qq_va qqva0 10.126.0.1/24 qq_vb qqvb0 10.126.0.2/24

write_keys "$work/keys"
cat >"$work/quord.conf" <<CONF
keys $work/keys
trustedkey 1
controlkey 1
rlimit memlock 0
CONF
start() { # NS LOG
    ip netns exec "$1" "$quord" -n -c "$work/quord.conf" -l "$work/$2" --var "note=first" >"$work/$2.out" 2>&1 &
}
start qq_va a.log
a_pid=$!
start qq_vb b.log
b_pid=$!
for f in a.log b.log; do
    wait_for "$work/$f" "Listening on routing socket" 20 || fail "a daemon did not start ($f)"
done

q() { ip netns exec qq_va "$qq" -n "$@"; }

# rv: the status line, then the default variables filled to 72 columns.
q -c rv 10.126.0.1 >"$work/rv.out" 2>"$work/rv.err" || fail "rv failed"
[ ! -s "$work/rv.err" ] || fail "rv wrote errors: $(cat "$work/rv.err")"
head -1 "$work/rv.out" | grep -Eqx 'associd=0 status=[0-9a-f]{4} [a-z_]+, [a-z_]+, [0-9]+ events?, [a-z_]+,' ||
    fail "rv status line: $(head -1 "$work/rv.out")"
awk 'length($0) > 72 { exit 1 }' "$work/rv.out" || fail "rv has lines over 72 columns"
sed 1d "$work/rv.out" | grep -Eqv '^[a-z_0-9]+=.*[^ ]$' &&
    fail "rv: a line that is no run of items: $(sed 1d "$work/rv.out" | grep -Ev '^[a-z_0-9]+=.*[^ ]$' | head -1)"
grep -q '^version="quord ' "$work/rv.out" || fail "rv: no version"
grep -Eq '(^|, )stratum=16(,|$)' "$work/rv.out" || fail "rv: no stratum=16"
grep -Eq 'reftime=00000000\.00000000  [A-Z][a-z]{2}, [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4} [ 0-9][0-9]:[0-9]{2}:[0-9]{2}\.[0-9]{3}' \
    "$work/rv.out" || fail "rv: reftime not shown as a date"

# One variable: one line, no status line unless --old-rv.
q -c "rv 0 stratum" 10.126.0.1 >"$work/one.out" 2>&1
expect "$work/one.out" 'stratum=16'
q --old-rv -c "rv 0 stratum" 10.126.0.1 >"$work/old.out" 2>&1
expect "$work/old.out" 'associd=0 status=[0-9a-f]{4} .*,' 'stratum=16'

# The variable list.
q -c "addvars stratum,precision" -c showvars -c rl 10.126.0.1 >"$work/rl.out" 2>&1
expect "$work/rl.out" 'stratum' 'precision' 'stratum=16, precision=-[0-9]+'

# Raw mode: the daemon's text as it came, CR LF made LF.
q -c raw -c "rv 0 stratum,leap" 10.126.0.1 >"$work/raw.out" 2>&1
expect "$work/raw.out" 'Output set to raw' 'leap=3, stratum=16'
q -c raw -c rv 10.126.0.1 >"$work/rawall.out" 2>&1
sed -n 2p "$work/rawall.out" | grep -Eqx 'associd=0 status=0x[0-9a-f]{4},' || fail "raw status line: $(sed -n 2p "$work/rawall.out")"
grep -q 'leap=3' "$work/rawall.out" || fail "raw rv: leap as a number"
! grep -q "$(printf '\r')" "$work/rawall.out" || fail "raw rv: carriage returns left"

# An unknown variable.
q -c "rv 0 nosuchvar" 10.126.0.1 >"$work/unknown.out" 2>&1
expect "$work/unknown.out" '\*\*\*A request variable unknown to the server'

# Writing with the control key, then reading back; a wrong password is
# refused.
q -c "keyid 1" -c "passwd secret" -c "writevar 0 note=second" -c "rv 0 note" 10.126.0.1 \
    >"$work/write.out" 2>"$work/write.err"
expect "$work/write.out" 'done! \(no data returned\)' 'note="?second"?'
grep -q 'can be seen by other users' "$work/write.err" || fail "no warning for the password on the command line"
q -c "keyid 1" -c "passwd wrong" -c "writevar 0 note=third" -c "rv 0 note" 10.126.0.1 \
    >"$work/refused.out" 2>"$work/refused.err"
expect "$work/refused.out" 'note="?second"?'
grep -qx '\*\*\*Server disallowed request (authentication?)' "$work/refused.err" ||
    fail "wrong password not refused: $(cat "$work/refused.err")"
q -c "keyid 1" -c "passwd secret" -c "writevar 0 stratum=3" 10.126.0.1 2>&1 | grep -v "can be seen" >"$work/ro.out"
expect "$work/ro.out" '\*\*\*Server disallowed request \(authentication\?\)'
# A read signed with a wrong password is answered all the same (signed with
# key 0), and quorquery takes that answer: no time-out.
q -c "keyid 1" -c "passwd wrong" -c "authenticate yes" -c "rv 0 stratum" 10.126.0.1 \
    >"$work/wrongkey.out" 2>"$work/wrongkey.err"
expect "$work/wrongkey.out" 'stratum=16'
! grep -q 'timed out' "$work/wrongkey.err" || fail "a signed read timed out: $(cat "$work/wrongkey.err")"

# Two hosts: each answer names its server.
q -c "rv 0 stratum" -c "rv 0 note" 10.126.0.1 10.126.0.2 >"$work/two.out" 2>&1
expect "$work/two.out" 'server=10.126.0.1 stratum=16' 'server=10.126.0.1 note="?second"?' \
    'server=10.126.0.2 stratum=16' 'server=10.126.0.2 note="?first"?'

# The association list of a daemon without associations.
q -c associations 10.126.0.1 >"$work/assoc.out" 2>&1
expect "$work/assoc.out" "No association ID's returned"
echo PASS
