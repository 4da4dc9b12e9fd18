#!/bin/sh
# Identity keys: -I, -G and -V 3 at the default size pass every check and
# write the group's files under the host's links; -e and -q export the
# client parameters and the server keys on standard output.
set -eu
. "$(dirname "$0")/lib/quorkeys.sh"

# part N: the Nth file written on standard output (header included).
part() { awk -v n="$1" '/^# ntpkey_/ { i++ } i == n' "$work/out"; }
# key_text FILE [PASSWORD]: openssl's text of the key in FILE.
key_text() {
    sed -n '/BEGIN/,$p' "$1" | openssl pkey -passin "pass:${2:-none}" -noout -text
}

fresh ident
run -I -G -V 3 -s alpha@beta
expect_status 0
[ "$(grep -c '^Confirm .*: yes$' "$work/err")" -eq 5 ] || fail "not five checks passed"
! grep -q "^Confirm .*: no$" "$work/err" || fail "a check failed"
expect_err "Generating IFF keys (512 bits)..."
expect_err "Generating GQ parameters (512 bits)..."
expect_err "Generating MV parameters for 3 keys (170 bits)..."
expect_err "Generating MV trusted-authority keys"
expect_err "Generating MV server keys"
expect_err "Generating 3 MV client keys"
expect_err "X509v3 Subject Key Identifier"
for pair in iffkey:IFFkey gqkey:GQkey mvta:MVta; do
    word=${pair%%:*}
    type=${pair#*:}
    file=$(link_target "ntpkey_${word}_alpha")
    case "$file" in
    "ntpkey_${type}_beta".[0-9]*) ;;
    *) fail "ntpkey_${word}_alpha points to $file" ;;
    esac
    [ "$(mode_of "$file")" = 600 ] || fail "$file has mode $(mode_of "$file")"
done
key_text ntpkey_iffkey_alpha "$host" | grep -q "Private-Key: (512 bit" || fail "IFF key unreadable"
key_text ntpkey_gqkey_alpha "$host" | grep -q "Private-Key: (512 bit" || fail "GQ key unreadable"
[ "$(grep -c 'BEGIN DSA PRIVATE KEY' ntpkey_mvta_alpha)" -eq 5 ] || fail "MV file has not five keys"
cert_text alpha | grep -q "X509v3 Subject Key Identifier" || fail "no group key in the certificate"

# The next run finds the group's keys under the host's links and exports.
iff=$(link_target ntpkey_iffkey_alpha)
gq=$(link_target ntpkey_gqkey_alpha)
mv=$(link_target ntpkey_mvta_alpha)
stamp=${iff##*.}
run -s alpha@beta -e -q ExportPw7
expect_status 0
expect_err "Using GQ parameters $gq"
expect_err "Using IFF keys $iff"
expect_err "Using MV keys $mv"
for w in "GQ parameters gqpar" "GQ keys gqkey" "IFF parameters iffpar" "IFF keys iffkey" \
    "MV parameters mvpar" "MV keys mvkey"; do
    expect_err "Writing ${w% *} ntpkey_${w##* }_beta.$stamp to stdout"
done
! grep -q "ExportPw7" "$work/out" "$work/err" || fail "the export password was shown"
i=1
for w in gqpar gqkey iffpar iffkey mvpar mvkey; do
    part $i >"$work/$w"
    [ "$(sed -n 1p "$work/$w")" = "# ntpkey_${w}_beta.$stamp" ] || fail "export $i is not $w"
    i=$((i + 1))
done
# Parameters unencrypted with the secret slots 1; keys complete and
# encrypted with the export password.
key_text "$work/gqpar" | grep -qx "prime1: 1 (0x1)" || fail "GQ parameters keep u"
key_text "$work/gqpar" | grep -qx "prime2: 1 (0x1)" || fail "GQ parameters keep v"
key_text "$work/gqkey" ExportPw7 | grep -q "^prime1:$" || fail "GQ keys lost u"
key_text "$work/iffpar" | grep -qx "priv: 1 (0x1)" || fail "IFF parameters keep b"
key_text "$work/iffkey" ExportPw7 | grep -qx "priv:" || fail "IFF keys lost b"
# The exported IFF value v is the server key's.
[ "$(key_text "$work/iffpar" | sed -n '/^pub:/,/^P:/p')" = \
    "$(key_text ntpkey_iffkey_alpha "$host" | sed -n '/^pub:/,/^P:/p')" ] || fail "IFF v differs"
grep -q "ENCRYPTED" "$work/gqkey" || fail "GQ keys not encrypted"
grep -q "ENCRYPTED" "$work/iffkey" || fail "IFF keys not encrypted"
grep -q "ENCRYPTED" "$work/mvkey" || fail "MV keys not encrypted"
! grep -q "ENCRYPTED" "$work/gqpar" "$work/iffpar" "$work/mvpar" || fail "parameters encrypted"
key_text "$work/mvpar" >/dev/null || fail "MV parameters unreadable"
key_text "$work/mvkey" ExportPw7 >/dev/null || fail "MV keys unreadable"

# No identity keys: nothing on standard output.
fresh none
run -q ExportPw7 -e
expect_status 0
[ ! -s "$work/out" ] || fail "exports without identity keys"

# MV counts the table cannot hold, or too many for the modulus, are refused
# before anything is generated; -v alone generates nothing.
fresh refused
for v in 0 98 33; do
    run -V "$v"
    expect_status 1
    grep -q "MV keys for" "$work/err" || fail "-V $v refused without a message"
done
[ -z "$(ls -A)" ] || fail "a refused run wrote files"
run -v 3
expect_status 0
[ ! -e "ntpkey_mvta_$host" ] || fail "-v alone made MV keys"
run -b 256 -I
expect_status 1

echo "quorkeys_ident: all checks passed"
