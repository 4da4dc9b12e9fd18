#!/bin/sh
# Host key, sign keys and certificates, checked with openssl: a default
# run, its renewal, the trust and private extensions, the lifetime, RSA
# and DSA sign keys, and the refusals (status 1 for requests refused at
# start, 255 for every failure).
set -eu
. "$(dirname "$0")/lib/quorkeys.sh"

# cert_seconds: seconds from the certificate's start to its end.
cert_seconds() {
    _start=$(openssl x509 -in "ntpkey_cert_$1" -noout -startdate | sed 's/^notBefore=//')
    _end=$(openssl x509 -in "ntpkey_cert_$1" -noout -enddate | sed 's/^notAfter=//')
    echo $(($(date -d "$_end" +%s) - $(date -d "$_start" +%s)))
}
# eku NAME: the certificate's extended key usage text, empty when none.
eku() { cert_text "$1" | sed -n '/X509v3 Extended Key Usage/{n;s/^ *//;p;}'; }

fresh default
run
expect_status 0
hostkey=$(link_target "ntpkey_host_$host")
cert=$(link_target "ntpkey_cert_$host")
[ "$hostkey" = "ntpkey_RSAhost_$host.${hostkey##*.}" ] || fail "host key file $hostkey"
[ "$cert" = "ntpkey_RSA-MD5cert_$host.${hostkey##*.}" ] || fail "certificate file $cert"
stamp_near_now "$hostkey"
[ "$(mode_of "$hostkey")" = 600 ] || fail "host key mode $(mode_of "$hostkey")"
[ "$(mode_of "$cert")" = 644 ] || fail "certificate mode $(mode_of "$cert")"
expect_err "Warning: no password given; private keys are encrypted with the host name"
expect_err "Using host $host group $host"
expect_err "Generating RSA keys (512 bits)..."
expect_err "Using host key as sign key"
expect_err "Generating new certificate $host RSA-MD5"
expect_err "X509v3 Basic Constraints: critical,CA:TRUE"
expect_err "X509v3 Key Usage: digitalSignature,keyCertSign"
expect_no_err "Extended Key Usage"
# The host key: RSA, 512 bits, exponent 3, the host name as password.
openssl pkey -in "ntpkey_host_$host" -passin "pass:$host" -noout -text >"$work/key.txt" ||
    fail "openssl refuses the host key"
grep -q "Private-Key: (512 bit" "$work/key.txt" || fail "host key is not 512 bits"
grep -qx "publicExponent: 3 (0x3)" "$work/key.txt" || fail "host key exponent is not 3"
# The certificate: version 3, serial = start in NTP seconds, 365 days.
cert_text "$host" >"$work/cert.txt" || fail "openssl refuses the certificate"
grep -q "Version: 3 (0x2)" "$work/cert.txt" || fail "not version 3"
[ "$(openssl x509 -in "ntpkey_cert_$host" -noout -subject -nameopt RFC2253)" = "subject=CN=$host" ] ||
    fail "subject $(openssl x509 -in "ntpkey_cert_$host" -noout -subject)"
[ "$(openssl x509 -in "ntpkey_cert_$host" -noout -issuer -nameopt RFC2253)" = "issuer=CN=$host" ] ||
    fail "not self-issued"
serial=$(openssl x509 -in "ntpkey_cert_$host" -noout -serial | sed 's/^serial=//')
[ "$(printf '%d' "0x$serial")" = "${hostkey##*.}" ] || fail "serial $serial is not the start time"
[ "$(cert_seconds "$host")" -eq 31536000 ] || fail "lifetime $(cert_seconds "$host") s"
[ "$(grep -c 'Signature Algorithm: md5WithRSAEncryption' "$work/cert.txt")" -eq 2 ] ||
    fail "not signed md5WithRSAEncryption"
grep -A1 "X509v3 Basic Constraints: critical" "$work/cert.txt" | grep -q "CA:TRUE" ||
    fail "basic constraints"
grep -A1 "X509v3 Key Usage" "$work/cert.txt" | grep -q "Digital Signature, Certificate Sign" ||
    fail "key usage"
[ "$(openssl x509 -in "ntpkey_cert_$host" -noout -pubkey)" = \
    "$(openssl pkey -in "ntpkey_host_$host" -passin "pass:$host" -pubout)" ] ||
    fail "the certificate does not carry the host key"

# A rerun reuses the host key and renews the certificate.
cp "$hostkey" "$work/hostkey.saved"
run
expect_status 0
expect_err "Using host key $hostkey"
expect_no_err "Generating RSA keys"
cmp -s "$hostkey" "$work/hostkey.saved" || fail "host key rewritten"
[ "$(link_target "ntpkey_host_$host")" = "$hostkey" ] || fail "host link moved"

# -T marks the certificate trusted, and a renewal keeps that; -P marks it
# private; both together are trusted.
run -T
expect_status 0
expect_err "X509v3 Extended Key Usage: trustRoot"
[ "$(eku "$host")" = "Trust Root" ] || fail "-T gives '$(eku "$host")'"
run
expect_err "X509v3 Extended Key Usage: trustRoot"
[ "$(eku "$host")" = "Trust Root" ] || fail "renewal lost the trust extension"
run -P
[ "$(eku "$host")" = "Private" ] || fail "-P gives '$(eku "$host")'"
run -P -T
[ "$(eku "$host")" = "Trust Root" ] || fail "-P -T gives '$(eku "$host")'"

run -l 30
expect_status 0
[ "$(cert_seconds "$host")" -eq 2592000 ] || fail "-l 30 gives $(cert_seconds "$host") s"
# The same from the environment: a variable per option, and QUORKEYS
# holding option text.
# (Each in a subshell, so that the variable goes with it.)
(
    export QUORKEYS_LIFETIME=2
    run
    [ "$(cert_seconds "$host")" -eq 172800 ] || fail "QUORKEYS_LIFETIME=2 gives $(cert_seconds "$host") s"
)
(
    export QUORKEYS="-l 3"
    run
    [ "$(cert_seconds "$host")" -eq 259200 ] || fail "QUORKEYS='-l 3' gives $(cert_seconds "$host") s"
)

# RSA sign key: its own file and link, and the certificate carries it.
run -S RSA
expect_status 0
sign=$(link_target "ntpkey_sign_$host")
[ "$sign" = "ntpkey_RSAsign_$host.${sign##*.}" ] || fail "sign key file $sign"
[ "$(mode_of "$sign")" = 600 ] || fail "sign key mode"
[ "$(openssl x509 -in "ntpkey_cert_$host" -noout -pubkey)" = \
    "$(openssl pkey -in "ntpkey_sign_$host" -passin "pass:$host" -pubout)" ] ||
    fail "the certificate does not carry the sign key"
run
expect_err "Using sign key $sign"

# DSA sign key of 1024 bits signing with SHA1.
run -S DSA -m 1024 -c SHA1
expect_status 0
sign=$(link_target "ntpkey_sign_$host")
[ "$sign" = "ntpkey_DSAsign_$host.${sign##*.}" ] || fail "DSA sign key file $sign"
openssl pkey -in "ntpkey_sign_$host" -passin "pass:$host" -noout -text | grep -q "1024 bit" ||
    fail "DSA sign key is not 1024 bits"
cert=$(link_target "ntpkey_cert_$host")
[ "$cert" = "ntpkey_DSA-SHA1cert_$host.${cert##*.}" ] || fail "certificate file $cert"
cert_text "$host" | grep -q "Signature Algorithm: dsaWithSHA1" || fail "not signed dsaWithSHA1"
expect_err "Generating new certificate $host DSA-SHA1"
# The scheme read back from the DSA certificate is its digest, SHA1.
run
expect_status 0
expect_err "Generating new certificate $host DSA-SHA1"
# MD5 cannot sign with DSA: a failed certificate, nothing replaced.
run -c RSA-MD5
expect_status 255
grep -q "certificate fails" "$work/err" || fail "no failure message for MD5 with DSA"
[ "$(link_target "ntpkey_cert_$host")" = "$cert" ] || fail "failed certificate replaced the link"

# Refused before anything is generated: DSA below 1024 bits, moduli
# outside 512..2048 (the option library's range check).
before=$(ls -A)
run -S DSA
expect_status 1
grep -q "1024" "$work/err" || fail "DSA refusal names no minimum"
run -m 256
expect_status 1
run -b 128
expect_status 1
[ "$(ls -A)" = "$before" ] || fail "a refused run wrote files"
run -S ECDSA
expect_status 0
expect_err "Invalid sign key type ECDSA"
expect_err "Using sign key $sign"

run -c bogus
expect_status 255
expect_err "Invalid digest/signature combination bogus"
run -C bogus
expect_status 255
expect_err "Unknown cipher bogus"

# A wrong password ends with status 255 and never shows the password.
run -p WrongSecret42
expect_status 255
expect_err "Corrupt file ntpkey_host_$host or wrong key"
! grep -q "WrongSecret42" "$work/err" "$work/out" || fail "the password was shown"

# Passwords: the command line is visible to every user, the environment
# and the rc file are not.
run -p "$host"
expect_status 0
grep -q "^Warning: the password given with -p on the command line can be seen" "$work/err" ||
    fail "no warning for -p"
(
    export QUORKEYS_PASSWORD="$host"
    run
    expect_status 0
    expect_no_err "Warning"
)
printf 'password %s\n' "$host" >"$HOME/.ntprc"
run
expect_status 0
expect_no_err "Warning"
rm "$HOME/.ntprc"

# A new host key under another cipher and the largest modulus.
fresh big
run -H -m 2048 -C aes-256-cbc -p pw2048
expect_status 0
openssl pkey -in "ntpkey_host_$host" -passin pass:pw2048 -noout -text | grep -q "2048 bit" ||
    fail "2048-bit host key unreadable"
sed -n '/BEGIN/,$p' "ntpkey_host_$host" | openssl asn1parse | grep -q ":aes-256-cbc" ||
    fail "cipher not used"

# A subject that begins with the at sign keeps the system's host name.
fresh group
run -s @beta
expect_status 0
expect_err "Using host $host group beta"
[ "$(openssl x509 -in "ntpkey_cert_$host" -noout -subject -nameopt RFC2253)" = \
    "subject=CN=$host@beta" ] || fail "common name is not host@beta"
fresh named
run -s alpha -i beta
expect_status 0
[ -L ntpkey_host_alpha ] && [ -L ntpkey_cert_alpha ] || fail "links not under alpha"
[ "$(openssl x509 -in ntpkey_cert_alpha -noout -subject -nameopt RFC2253)" = \
    "subject=CN=alpha@beta" ] || fail "common name is not alpha@beta"
[ "$(ls -A | grep -c '^\.quorkeys')" -eq 0 ] || fail "temporary files left"

echo "quorkeys_cert: all checks passed"
