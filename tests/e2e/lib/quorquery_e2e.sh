# What the quorquery e2e scripts share, sourced after quord_e2e.sh:
#     . "$(dirname "$0")/lib/quorquery_e2e.sh"
# the program in qq, a key file of key 1 (MD5 "secret"), and expect.
# shellcheck disable=SC2034 # used by the scripts that source this
qq="$QUOR_BUILD/quorquery/quorquery"
# write_keys FILE: the symmetric key file with key 1, readable by its owner.
write_keys() {
    printf '1 MD5 secret\n' >"$1"
    chmod 600 "$1"
}
# expect FILE LINE_REGEX...: FILE has as many lines as regexes, each
# matching its own in full (extended regular expressions).
expect() {
    _e_file=$1
    shift
    [ "$(wc -l <"$_e_file")" -eq $# ] || fail "$_e_file: $(wc -l <"$_e_file") lines, expected $#: $(cat "$_e_file")"
    _e_n=0
    for _e_re in "$@"; do
        _e_n=$((_e_n + 1))
        sed -n "${_e_n}p" "$_e_file" | grep -Eqx -- "$_e_re" ||
            fail "$_e_file line $_e_n: '$(sed -n "${_e_n}p" "$_e_file")' does not match '$_e_re'"
    done
}
