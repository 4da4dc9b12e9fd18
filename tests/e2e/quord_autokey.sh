#!/bin/sh
# Autokey set-up from the key generator's files: an orphan daemon loads
# its host key and self-signed certificate (and an identity key, or a
# private certificate), writes its set-up and signature lines to
# cryptostats and shows its Autokey state in the system variables; it ends
# with status 255 and the set-up's line when a required file is missing,
# unreadable with the password, of the wrong kind or a FIFO. Then
# "server ... autokey" is taken and, against a listener in a namespace of
# its own, the daemon's polls carry session-key MACs whose key IDs chain
# back, and its reply to a request with an extension field is keyed the
# same way.
set -eu
. "$(dirname "$0")/lib/quord_e2e.sh"
keygen="$QUOR_BUILD/util/quorkeys/quorkeys"
query="$QUOR_BUILD/quorquery/quorquery"
logs="*.log *.out cryptostats"
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0"
cleanup() {
    for p in $(ip netns pids ak_s 2>/dev/null); do kill -9 "$p" 2>/dev/null || true; done
    ip netns del ak_s 2>/dev/null || true
}

# keys DIR [OPTION...]: the generator's files for host S, password X.
keys() {
    mkdir -p "$1"
    _k_dir=$1
    shift
    (cd "$_k_dir" && "$keygen" -p X -s S "$@" >keygen.out 2>&1) || fail "quorkeys $*"
}

# config DIR [LINE...]: an orphan daemon's configuration using DIR's keys.
config() {
    _c_dir=$1
    shift
    {
        echo "tos orphan 5 orphanwait 0"
        echo "rlimit memlock 0"
        echo "keysdir \"$_c_dir\""
        echo "statsdir \"$work/\""
        echo "filegen cryptostats file cryptostats type none enable"
        for _c_line in "$@"; do echo "$_c_line"; done
    } >"$work/quord.conf"
}

# set_up_with DIR FLAGS [OPTION...]: the daemon on DIR's keys shows FLAGS.
set_up_with() {
    _s_dir=$1
    _s_flags=$2
    rm -f "$work/cryptostats" "$work/quord.log"
    config "$_s_dir" "crypto host S pw X"
    start_daemon "$work/quord.log" "$work/quord.out" -c "$work/quord.conf" || fail "daemon did not start"
    wait_until 10 grep -qs "signature update ts" "$work/cryptostats" || fail "no signature update"
    vars=$("$query" -n -c "rv 0 flags,host,cert,until,signature,digest" 127.0.0.1 | tr -d '\n ')
    echo "$vars" | grep -qx "flags=$_s_flags,host=\"S\",cert=\"SS0x1\",until=[0-9]\{12\},signature=\"md5WithRSAEncryption\",digest=\"md5\"" ||
        fail "system variables: $vars"
    stop_daemon
}

keys "$work/plain" -T
set_up_with "$work/plain" 0x80001
stamp=$(sed -n '1s/.*\.//p' "$work/plain/ntpkey_host_S")
expect "$work/cryptostats" \
    "[0-9]+ [0-9.]+ 0\.0\.0\.0 ntpkey_RSAhost_S\.$stamp mod 512" \
    "[0-9]+ [0-9.]+ 0\.0\.0\.0 ntpkey_RSA-MD5cert_S\.$stamp 0x1 len [0-9]+" \
    "[0-9]+ [0-9.]+ 0\.0\.0\.0 setup 0x80001 host S md5WithRSAEncryption" \
    "[0-9]+ [0-9.]+ 0\.0\.0\.0 signature update ts [0-9]+"
# The certificate is good for a year from its start.
until=$(echo "$vars" | sed 's/.*until=\([0-9]*\).*/\1/')
[ "${until%????????}" -eq $(($(date -u +%Y) + 1)) ] || fail "certificate until $until"

keys "$work/iff" -T -I
set_up_with "$work/iff" 0x80021
keys "$work/priv" -P
config "$work/priv" "crypto host S pw X"
start_daemon "$work/quord.log" "$work/quord.out" -c "$work/quord.conf" || fail "daemon did not start"
wait_until 10 grep -qs "setup 0x80011 host S" "$work/cryptostats" || fail "private certificate"
stop_daemon

# A required file missing or wrong: status 255 with the set-up's line.
fails_with() { # DIR TEXT [CRYPTO_OPTIONS]
    rm -f "$work/fail.log"
    config "$1" "crypto host S ${3:-pw X}"
    status=0
    timeout 20 "$quord" -n -c "$work/quord.conf" -l "$work/fail.log" >"$work/fail.out" 2>&1 || status=$?
    [ "$status" -eq 255 ] || fail "$2: status $status"
    grep -qF -- "$2" "$work/fail.log" || fail "no line '$2'"
}
cp -a "$work/plain" "$work/nohost" && rm "$work/nohost/ntpkey_host_S"
fails_with "$work/nohost" "crypto_setup: host key file ntpkey_host_S not found or corrupt"
fails_with "$work/plain" "crypto_setup: host key file ntpkey_host_S not found or corrupt" "pw Y"
mkdir "$work/dsa"
# (Its certificate fails, DSA signing no MD5 digest; the key is what counts.)
(cd "$work/dsa" && "$keygen" -p X -s S -S DSA -m 1024 >keygen.out 2>&1) || true
[ -f "$work/dsa/ntpkey_sign_S" ] || fail "no DSA sign key"
ln -sf "$(readlink "$work/dsa/ntpkey_sign_S")" "$work/dsa/ntpkey_host_S"
fails_with "$work/dsa" "crypto_setup: host key is not RSA key type"
cp -a "$work/plain" "$work/nocert" && rm "$work/nocert/ntpkey_cert_S"
fails_with "$work/nocert" "crypto_setup: certificate file ntpkey_cert_S not found or corrupt"
# A certificate for S signed by another host T.
cp -a "$work/plain" "$work/signed"
(
    cd "$work/signed"
    openssl req -x509 -newkey rsa:1024 -nodes -keyout t.key -subj /CN=T -days 30 -out t.pem 2>/dev/null
    openssl req -new -key t.key -subj /CN=S 2>/dev/null |
        openssl x509 -req -CA t.pem -CAkey t.key -set_serial 7 -days 30 -out s.pem 2>/dev/null
    cert=$(readlink ntpkey_cert_S)
    { echo "# $cert"; echo "#"; echo; cat s.pem; } >"$cert.new" && mv "$cert.new" "$cert"
) || fail "certificate signed by another host"
fails_with "$work/signed" "crypto_setup: certificate ntpkey_cert_S is not self-signed"
cp -a "$work/plain" "$work/fifo" && rm "$work/fifo/ntpkey_host_S" && mkfifo "$work/fifo/ntpkey_host_S"
start=$(date +%s)
fails_with "$work/fifo" "crypto_setup: host key file ntpkey_host_S not found or corrupt"
[ $(($(date +%s) - start)) -lt 10 ] || fail "a FIFO was waited on"

# An Autokey association, watched from a namespace of its own.
ip netns add ak_s
ip link add ak0 type veth peer name ak1
ip link set ak1 netns ak_s
ip addr add 10.126.5.1/24 dev ak0
ip link set ak0 up
ip -n ak_s addr add 10.126.5.2/24 dev ak1
ip -n ak_s link set lo up
ip -n ak_s link set ak1 up
config "$work/plain" "crypto host S pw X" "server 10.126.5.2 autokey iburst minpoll 4"
start_daemon "$work/quord.log" "$work/quord.out" -c "$work/quord.conf" || fail "daemon did not start"
wait_for "$work/quord.log" "10.126.5.1:123" || fail "not listening on 10.126.5.1"
"$query" -n -c "pe" 127.0.0.1 | grep -q "10.126.5.2" || fail "the autokey association was refused"
ip netns exec ak_s /usr/bin/python3 "$QUOR_SOURCE/tests/e2e/lib/autokey_checks.py" 10.126.5.1 10.126.5.2 >"$work/checks.out" 2>&1 ||
    fail "session keys: $(cat "$work/checks.out")"
kill -0 "$pid" || fail "daemon ended"
end_daemon TERM
[ "$status" -eq 0 ] || fail "exit status $status after SIGTERM"
echo "quord_autokey: all checks passed"
