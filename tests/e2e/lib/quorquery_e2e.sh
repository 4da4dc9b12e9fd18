# What the quorquery e2e scripts share, sourced after quord_e2e.sh:
#     . "$(dirname "$0")/lib/quorquery_e2e.sh"
# the program in qq and a key file of key 1 (MD5 "secret").
# shellcheck disable=SC2034 # used by the scripts that source this
qq="$QUOR_BUILD/quorquery/quorquery"
# write_keys FILE: the symmetric key file with key 1, readable by its owner.
write_keys() {
    printf '1 MD5 secret\n' >"$1"
    chmod 600 "$1"
}
