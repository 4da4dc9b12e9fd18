#!/bin/sh
# Autokey against hosts that are not quords, each in a network namespace
# of its own joined to the daemon's by a veth pair. A scripted server
# answers a quord client's certificate requests with a self-signed
# certificate whose signature was tampered with (refused as a bad
# certificate), or with a certificate for S signed by R and then an R
# root whose key did not sign it (refused as not verified): each refusal
# is in cryptostats and the trail never becomes trusted. A scripted client
# asks a quord server for its certificate (checked with openssl, the
# value's signature too), for one it has not, with a cookie request too
# short to hold a key, with a field of 2048 octets and with a certificate
# to sign too big for a reply; the server answers each and then still
# serves. The three run side by side.
set -eu
. "$(dirname "$0")/lib/quord_e2e.sh"
. "$(dirname "$0")/lib/autokey_e2e.sh"
logs="*.log *.out */cryptostats"
scripts="$QUOR_SOURCE/tests/e2e/lib"

# link NAME INDEX: namespaces aks_NAME_s (10.129.INDEX.1) and aks_NAME_c
# (10.129.INDEX.2) joined by a veth pair.
link() {
    ip netns add "aks_$1_s"
    ip netns add "aks_$1_c"
    namespaces="$namespaces aks_$1_s aks_$1_c"
    veth_link "aks_$1_s" "aks$2s" "10.129.$2.1/24" "aks_$1_c" "aks$2c" "10.129.$2.2/24"
}

# scripted_server NAME INDEX NAME=CERT...: the scripted server for a quord
# client C with its own files.
scripted_server() {
    _ss_name=$1
    _ss_index=$2
    shift 2
    link "$_ss_name" "$_ss_index"
    ip netns exec "aks_${_ss_name}_s" /usr/bin/python3 "$scripts/autokey_server.py" \
        "10.129.$_ss_index.1" 100 "$@" >"$work/${_ss_name}_server.out" 2>&1 &
    pids="$pids $!"
    keys "$work/$_ss_name" C -T
    ns_daemon "aks_${_ss_name}_c" "${_ss_name}_client" "keysdir \"$work/$_ss_name\"" \
        "statsdir \"$work/$_ss_name/\"" "filegen cryptostats file cryptostats type none enable" \
        "crypto host C pw X" "server 10.129.$_ss_index.1 autokey iburst minpoll 3 maxpoll 3"
    pids="$pids $ns_pid"
}

# refused NAME CODE: the client's cryptostats have the certificate
# response refused with CODE (hex) and the trail is not trusted.
refused() {
    wait_until 60 grep -Eqs " 8202 [0-9]+ $2 " "$work/$1/cryptostats" ||
        fail "$1: no refusal $2 in cryptostats"
    flags=$(ip netns exec "aks_$1_c" "$query" -n -c "rv &1 flags" 127.0.0.1 | sed -n 's/.*flags=\(0x[0-9a-f]*\).*/\1/p')
    [ -n "$flags" ] || fail "$1: no flags"
    [ $((flags & 0x100)) -eq 0 ] || fail "$1: the trail trusted: $flags"
}

certs="$work/certs"
mkdir -p "$certs"
(
    cd "$certs"
    # S self-signed and trusted, one octet of its signature changed.
    openssl req -x509 -newkey rsa:1024 -nodes -keyout s.key -subj /CN=S \
        -addext extendedKeyUsage=trustRoot -days 30 -outform DER -out s.der
    /usr/bin/python3 -c 'import sys; d = bytearray(open(sys.argv[1], "rb").read()); d[-1] ^= 1; open(sys.argv[2], "wb").write(d)' s.der tampered.der
    # S signed by R, and a trusted root R of another key.
    openssl req -x509 -newkey rsa:1024 -nodes -keyout r.key -subj /CN=R -days 30 -out r.pem
    openssl req -new -key s.key -subj /CN=S |
        openssl x509 -req -CA r.pem -CAkey r.key -set_serial 7 -days 30 -outform DER -out s_by_r.der
    openssl req -x509 -newkey rsa:1024 -nodes -keyout r2.key -subj /CN=R \
        -addext extendedKeyUsage=trustRoot -days 30 -outform DER -out other_r.der
    # A certificate for C signed by T whose name fills almost a packet:
    # signed again it cannot go back in a reply.
    openssl req -x509 -newkey rsa:512 -nodes -keyout t.key -subj /CN=T -days 30 -out t.pem
    ou=$(/usr/bin/python3 -c 'print("".join("/OU=%s" % (chr(65 + i) * 60) for i in range(24)) + "/OU=" + "Z" * 30)')
    openssl req -new -newkey rsa:512 -nodes -keyout c.key -subj "/CN=C$ou" |
        openssl x509 -req -CA t.pem -CAkey t.key -set_serial 9 -days 30 -outform DER -out big.der
) >"$work/openssl.out" 2>&1 || fail "certificates: $(cat "$work/openssl.out")"

scripted_server tampered 1 "S=$certs/tampered.der"
scripted_server foreign 2 "S=$certs/s_by_r.der" "R=$certs/other_r.der"
# A quord server S and the scripted client.
link strangers 3
keys "$work/strangers" S -T
ns_daemon aks_strangers_s strangers_server "tos orphan 5 orphanwait 0" \
    "keysdir \"$work/strangers\"" "statsdir \"$work/strangers/\"" \
    "filegen cryptostats file cryptostats type none enable" "crypto host S pw X"
pids="$pids $ns_pid"
wait_until 20 grep -qs "signature update ts" "$work/strangers/cryptostats" ||
    fail "strangers: the server is not signing"
ip netns exec aks_strangers_c /usr/bin/python3 "$scripts/autokey_client.py" 10.129.3.1 10.129.3.2 \
    "$certs" "$certs/big.der" >"$work/client.out" 2>&1 || fail "client: $(cat "$work/client.out")"
openssl x509 -inform DER -in "$certs/cert.der" -noout -subject -issuer >"$work/x509.out" 2>&1 ||
    fail "the certificate: $(cat "$work/x509.out")"
expect "$work/x509.out" "subject=CN = S" "issuer=CN = S"
openssl x509 -inform DER -in "$certs/cert.der" -noout -pubkey >"$certs/s_pub.pem"
openssl dgst -md5 -verify "$certs/s_pub.pem" -signature "$certs/cert.sig" "$certs/cert.signed" \
    >"$work/dgst.out" 2>&1 || fail "the certificate's value signature: $(cat "$work/dgst.out")"
grep -Eq " c202 3 101 bad_field_format_or_length" "$work/strangers/cryptostats" ||
    fail "strangers: no refusal of the long certificate request"
grep -Eq " c203 3 101 bad_field_format_or_length" "$work/strangers/cryptostats" ||
    fail "strangers: no refusal of the short cookie request"
# The big certificate was signed, not refused: only left out.
! grep -q " c206 " "$work/strangers/cryptostats" || fail "strangers: the sign request refused"

refused tampered 10d
grep -q "cert_parse: signature not verified S" "$work/tampered_client.log" ||
    fail "tampered: no log line"
refused foreign 109
grep -Eq "cert S R 0x[0-9a-f]+ " "$work/foreign/cryptostats" ||
    fail "foreign: the server's certificate was not taken first"
for p in $pids; do kill -0 "$p" || fail "a daemon or server ended"; done
echo "quord_autokey_scripted: all checks passed"
