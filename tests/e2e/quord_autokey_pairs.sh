#!/bin/sh
# Two quords prove themselves to each other with Autokey: for each scheme
# an orphan server and a client, each in a network namespace of its own
# joined by a veth pair, each with the key generator's files. The client
# ends with the scheme's status bits, the server's name as host, one
# cryptostats line for each exchange, and the server selected by packets
# authenticated with session keys. A symmetric pair of private hosts
# completes the exchange both ways, each reaching the other and one
# selecting the other; a client with the parameters of another generator
# run is refused its identity, one whose own certificate has expired its
# signature. The pairs run side by side.
set -eu
. "$(dirname "$0")/lib/quord_e2e.sh"
. "$(dirname "$0")/lib/autokey_e2e.sh"
logs="*.log */cryptostats"

# export_params SERVER_DIR CLIENT_DIR WORD: the group's client parameters
# the server's generator writes, linked in the client's folder under the
# name of the group the client names (S).
export_params() {
    (cd "$1" && "$keygen" -p X -s S -e >"$2/params.out" 2>>keygen.out) || fail "export $3"
    name=$(sed -n '1s/^# //p' "$2/params.out")
    case "$name" in ntpkey_"$3"_*) ;; *) fail "exported $name" ;; esac
    mv "$2/params.out" "$2/$name"
    ln -s "$name" "$2/ntpkey_$3_S"
}

# pair NAME INDEX CLIENT_HOST SERVER_OPTIONS [OFFSET]: a server S and a
# client in the namespaces ak_NAME_s and ak_NAME_c, on 10.127.INDEX.0/24;
# with OFFSET both run on simulated clocks that many seconds ahead.
pair() {
    ip netns add "ak_$1_s"
    ip netns add "ak_$1_c"
    namespaces="$namespaces ak_$1_s ak_$1_c"
    veth_link "ak_$1_s" "ak$2s" "10.127.$2.1/24" "ak_$1_c" "ak$2c" "10.127.$2.2/24"
    if [ -n "${5:-}" ]; then
        export LD_PRELOAD="$QUOR_BUILD/tests/simclock/libsimclock.so" SIMCLOCK_OFFSET="$5"
    fi
    ns_daemon "ak_$1_s" "$1_server" "tos orphan 5 orphanwait 0" \
        "keysdir \"$work/$1_s\"" "statsdir \"$work/$1_s/\"" \
        "filegen cryptostats file cryptostats type none enable" "crypto host S pw X"
    pids="$pids $ns_pid"
    ns_daemon "ak_$1_c" "$1_client" \
        "keysdir \"$work/$1_c\"" "statsdir \"$work/$1_c/\"" \
        "filegen cryptostats file cryptostats type none enable" "crypto host $3 pw X" \
        "server 10.127.$2.1 autokey $4 iburst minpoll 3 maxpoll 3"
    pids="$pids $ns_pid"
    unset LD_PRELOAD SIMCLOCK_OFFSET
}

# proven NAME FLAGS LINE...: the client shows FLAGS and the server's
# name, and its cryptostats have each LINE (extended patterns).
proven() {
    _p_name=$1
    _p_flags=$2
    shift 2
    vars=
    i=0
    while [ "$i" -lt 120 ]; do
        vars=$(ip netns exec "ak_${_p_name}_c" "$query" -n -c "rv &1 flags,host" 127.0.0.1 2>/dev/null | tr -d '\n ') || true
        case "$vars" in *"flags=$_p_flags,"*) break ;; esac
        sleep 0.5
        i=$((i + 1))
    done
    echo "$vars" | grep -qx "flags=$_p_flags,host=\"S\"" || fail "$_p_name: $vars"
    for line in "assoc [0-9]+ [0-9]+ host S md5WithRSAEncryption" "cook [0-9a-f]+ ts" "$@"; do
        grep -Eq "$line" "$work/${_p_name}_c/cryptostats" || fail "$_p_name: no cryptostats line $line"
    done
}

# selected NAME: the client selected its server, whose packets carry
# session-key MACs.
selected() {
    wait_until 60 sh -c "ip netns exec ak_$1_c $query -n -c pe 127.0.0.1 | grep -q '^\*10.127'" ||
        fail "$1: server not selected: $(ip netns exec "ak_$1_c" "$query" -n -c pe 127.0.0.1)"
}

# The server's files of each scheme, the client's own, and the group's
# parameters given to the client; a private certificate is shared.
keys "$work/tc_s" S -T
keys "$work/tc_c" C -T
keys "$work/iff_s" S -T -I
keys "$work/iff_c" C -T
export_params "$work/iff_s" "$work/iff_c" iffpar
keys "$work/gq_s" S -T -G
keys "$work/gq_c" C -T
export_params "$work/gq_s" "$work/gq_c" gqpar
keys "$work/mv_s" S -T "-V 2"
keys "$work/mv_c" C -T
export_params "$work/mv_s" "$work/mv_c" mvpar
# The server's own MV key, exported with the password it is read with.
(cd "$work/mv_s" && "$keygen" -p X -s S -q X >mvkey.out 2>>keygen.out) || fail "MV server key"
mvkey=$(sed -n '1s/^# //p' "$work/mv_s/mvkey.out")
mv "$work/mv_s/mvkey.out" "$work/mv_s/$mvkey" && ln -s "$mvkey" "$work/mv_s/ntpkey_mvkey_S"
keys "$work/pc_s" S -P
cp -a "$work/pc_s" "$work/pc_c"

# IFF parameters of another run of the generator: never verified.
keys "$work/other" S -T -I
keys "$work/iffx_c" C -T
export_params "$work/other" "$work/iffx_c" iffpar
cp -a "$work/iff_s" "$work/iffx_s"
# A client certificate of one day, the pair's clocks two days ahead.
keys "$work/exp_s" S -T
keys "$work/exp_c" C -T "-l 1"
# A symmetric pair of private hosts, each naming the other.
keys "$work/sym_s" S -P
cp -a "$work/sym_s" "$work/sym_c"

pair tc 1 C ""
pair iff 2 C "ident S"
pair gq 3 C "ident S"
pair mv 4 C "ident S"
pair pc 5 S ""
pair iffx 6 C "ident S"
pair exp 8 C "" 172800
ip netns add ak_sym_s
ip netns add ak_sym_c
namespaces="$namespaces ak_sym_s ak_sym_c"
veth_link ak_sym_s ak7s 10.127.7.1/24 ak_sym_c ak7c 10.127.7.2/24
# The second side starts half a second after the first: two daemons
# whose one-second timers tick together send at the same instant, each
# packet crossing the other's on the wire, and every packet then fails
# the origin test on both sides.
for side in s:10.127.7.2 c:10.127.7.1; do
    [ "${side%%:*}" = s ] || sleep 0.5
    ns_daemon "ak_sym_${side%%:*}" "sym_${side%%:*}" "tos orphan 5 orphanwait 0" \
        "keysdir \"$work/sym_${side%%:*}\"" "statsdir \"$work/sym_${side%%:*}/\"" \
        "filegen cryptostats file cryptostats type none enable" "crypto host S pw X" \
        "peer ${side#*:} autokey minpoll 3 maxpoll 3"
    pids="$pids $ns_pid"
done
trail="cert S S 0x[0-9a-f]+"
signed="sign C S 0x[0-9a-f]+"
proven tc 0x87f01 "$trail" "$signed"
proven iff 0x87f21 "$trail" "$signed" "iff S fs [0-9]+"
proven gq 0x87f41 "$trail" "$signed" "gq S fs [0-9]+"
proven mv 0x87f81 "$trail" "$signed" "mv S fs [0-9]+"
proven pc 0x87f11
for name in tc iff gq mv pc; do selected "$name"; done
# Symmetric: both ways, with the autokey values exchanged.
proven sym 0x87f11 "auto seq 99"
ip netns exec ak_sym_s "$query" -n -c "rv &1 flags" 127.0.0.1 | grep -q "flags=0x87f11" ||
    fail "sym: the other side: $(ip netns exec ak_sym_s "$query" -n -c "rv &1 flags" 127.0.0.1)"
# Each side reaches the other through session-key MACs, and one of them
# selects the other (which then sees its own time come back as a loop).
for side in s c; do
    wait_until 60 sh -c "ip netns exec ak_sym_$side $query -n -c 'rv &1 reach' 127.0.0.1 | grep -q 'reach=0*[1-7]'" ||
        fail "sym: $side does not reach the other: $(ip netns exec "ak_sym_$side" "$query" -n -c "rv &1 reach,flash" 127.0.0.1)"
done
wait_until 60 sh -c "for side in s c; do ip netns exec ak_sym_\$side $query -n -c pe 127.0.0.1; done | grep -q '^\*10.127.7'" ||
    fail "sym: neither side selected: $(ip netns exec ak_sym_s "$query" -n -c pe 127.0.0.1; ip netns exec ak_sym_c "$query" -n -c pe 127.0.0.1)"
# The wrong parameters: the identity refused (bad file stamp or group
# key), the bit never set.
wait_until 60 grep -Eqs " 820[79] [0-9]+ 10[3e] " "$work/iffx_c/cryptostats" ||
    fail "iffx: no refusal in cryptostats"
flags=$(ip netns exec ak_iffx_c "$query" -n -c "rv &1 flags" 127.0.0.1 | sed -n 's/.*flags=\(0x[0-9a-f]*\).*/\1/p')
[ $((flags & 0x200)) -eq 0 ] || fail "iffx: identity verified: $flags"
# The expired certificate: the sign request refused for its period, the
# bit never set.
wait_until 60 grep -Eqs " 10a " "$work/exp_c/cryptostats" ||
    fail "exp: no period error in cryptostats"
flags=$(ip netns exec ak_exp_c "$query" -n -c "rv &1 flags" 127.0.0.1 | sed -n 's/.*flags=\(0x[0-9a-f]*\).*/\1/p')
[ $((flags & 0x2000)) -eq 0 ] || fail "exp: certificate signed: $flags"
for p in $pids; do kill -0 "$p" || fail "a daemon ended"; done
echo "quord_autokey_pairs: all checks passed"
