# What the Autokey e2e scripts with several namespaces share, sourced after
# quord_e2e.sh: the key generator and the query program, the processes
# and namespaces the script started (pids, namespaces) ended at exit, and
# keys, the generator's files for a host.
# shellcheck disable=SC2034 # used by the scripts that source this
keygen="$QUOR_BUILD/util/quorkeys/quorkeys"
# shellcheck disable=SC2034
query="$QUOR_BUILD/quorquery/quorquery"
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0"
pids=
namespaces=
cleanup() {
    for p in $pids; do kill -9 "$p" 2>/dev/null || true; done
    for n in $namespaces; do ip netns del "$n" 2>/dev/null || true; done
}

# keys DIR HOST [OPTION...]: the generator's files for HOST in DIR,
# password X.
keys() {
    mkdir -p "$1"
    _k_dir=$1
    _k_host=$2
    shift 2
    # shellcheck disable=SC2068 # an option and its value may come as one word
    (cd "$_k_dir" && "$keygen" -p X -s "$_k_host" $@ >>keygen.out 2>&1) || fail "quorkeys $_k_host $*"
}
