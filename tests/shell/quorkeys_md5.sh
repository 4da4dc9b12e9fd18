#!/bin/sh
# The symmetric key file: -M -s alpha@beta writes the group's file under
# the host's link, mode 0600, twenty key lines after the two-line header,
# and nothing else. (The key-file reader's view of it is the unit test
# QuorkeysProgram.Md5KeyFileReadsBackThroughTheKeyReader.)
set -eu
. "$(dirname "$0")/lib/quorkeys.sh"

fresh group
run -M -s alpha@beta
expect_status 0
target=$(link_target ntpkey_md5_alpha)
case "$target" in
ntpkey_MD5key_beta.[0-9]*) ;;
*) fail "ntpkey_md5_alpha points to $target" ;;
esac
stamp_near_now "$target"
[ "$(mode_of "$target")" = 600 ] || fail "$target has mode $(mode_of "$target")"
[ "$(ls -A | sort | tr '\n' ' ')" = "$target ntpkey_md5_alpha " ] || fail "other files: $(ls -A)"
[ ! -s "$work/out" ] || fail "standard output is not empty"
expect_err "Generating new md5 file and link"
expect_err "ntpkey_md5_alpha->$target"
expect_no_err "Warning"

[ "$(wc -l <"$target")" -eq 23 ] || fail "$target has $(wc -l <"$target") lines"
[ "$(sed -n 1p "$target")" = "# $target" ] || fail "first line: $(sed -n 1p "$target")"
sed -n 2p "$target" | grep -Eqx '# [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} [0-9]{4}' ||
    fail "second line: $(sed -n 2p "$target")"
[ -z "$(sed -n 3p "$target")" ] || fail "no empty third line"
# Key characters 0x21 to 0x7e except "#": the reader takes "#" as a comment.
[ "$(sed -n 4,13p "$target" | LC_ALL=C grep -Ecx '( [1-9]|10) MD5 [!"$-~]{20}  # MD5 key')" -eq 10 ] ||
    fail "MD5 lines: $(sed -n 4,13p "$target")"
[ "$(sed -n 14,23p "$target" | grep -Ecx '(1[1-9]|20) SHA1 [0-9a-f]{40}  # SHA1 key')" -eq 10 ] ||
    fail "SHA1 lines: $(sed -n 14,23p "$target")"
[ "$(sed -n 4,23p "$target" | awk '{printf "%s ", $1}')" = \
    "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 " ] || fail "key ids out of order"

# Without a group the system's host name owns the file (it is the default
# group); a second run in the same second replaces it, one in a later
# second adds one beside it.
fresh host
run -M -s alpha
expect_status 0
first=$(link_target ntpkey_md5_alpha)
case "$first" in
"ntpkey_MD5key_$host".[0-9]*) ;;
*) fail "ntpkey_md5_alpha points to $first" ;;
esac
keys=$(sed -n 4p "$first")
run -M -s alpha
expect_status 0
second=$(link_target ntpkey_md5_alpha)
[ "$(sed -n 4p "$second")" != "$keys" ] || fail "the second run wrote the same keys"
if [ "$first" = "$second" ]; then
    [ "$(ls -A | wc -l)" -eq 2 ] || fail "same stamp, yet $(ls -A)"
else
    [ "$(ls -A | wc -l)" -eq 3 ] || fail "earlier file not kept: $(ls -A)"
fi
[ "$(ls -A | grep -c '^\.quorkeys')" -eq 0 ] || fail "temporary files left"

echo "quorkeys_md5: all checks passed"
