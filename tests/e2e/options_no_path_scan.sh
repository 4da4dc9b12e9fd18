#!/bin/sh
# Start-up reads no directory of $PATH: every program built on the option
# library, run with a preloaded library that logs each $PATH directory the
# program opens, once by its path and once by bare name through $PATH (the
# case where a search for the program would look), with --version, --help
# and, for the daemon, a start that parses its configuration and quits;
# the query programs' saved options read back.
# A plain directory listing under the same library shows that it sees
# such an opening.
set -eu
. "$(dirname "$0")/lib/quord_e2e.sh"
shim="$QUOR_BUILD/tests/pathscan/libpathscan.so"
[ -f "$shim" ] || fail "$shim is not built"
scanlog="$work/scan.log"
logs="scan.log out"
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0"
export HOME="$work"

# Two directories of our own ahead of the usual ones, the programs linked
# into the second.
mkdir "$work/empty" "$work/bin"
for p in quord/quord quorquery/quorquery quorctl/quorctl quorlite/quorlite util/quorkeys/quorkeys; do
    ln -s "$QUOR_BUILD/$p" "$work/bin/${p##*/}"
done
export PATH="$work/empty:$work/bin:/usr/bin:/bin"

# scanned COMMAND...: runs COMMAND under the library; succeeds when it
# opened a directory of $PATH.
scanned() {
    : >"$scanlog"
    PATHSCAN_LOG="$scanlog" LD_PRELOAD="$shim" "$@" >"$work/out" 2>&1 || true
    [ -s "$scanlog" ]
}

scanned ls "$work/bin" || fail "the preloaded library saw no directory listing"
grep -qx "PATHSCAN $work/bin" "$scanlog" || fail "the library logged another directory"

printf 'rlimit memlock 0\nrestrict default nomodify\n' >"$work/quord.conf"
for prog in quord quorquery quorctl quorlite quorkeys; do
    for cmd in "$work/bin/$prog" "$prog"; do
        for opt in --version --help; do
            ! scanned "$cmd" "$opt" || fail "$cmd $opt opened $(head -1 "$scanlog")"
            grep -q . "$work/out" || fail "$cmd $opt printed nothing"
        done
    done
done
# Saved options read back, by a program started through $PATH.
for prog in quorquery quorctl; do
    ! scanned "$prog" -4 -n --save-opts="$work/$prog.rc" || fail "$prog --save-opts opened $(head -1 "$scanlog")"
    ! scanned "$prog" --load-opts="$work/$prog.rc" --save-opts="$work/$prog.again" ||
        fail "$prog --load-opts opened $(head -1 "$scanlog")"
    [ "$(grep -v '^#' "$work/$prog.again")" = "$(printf 'ipv4\nnumeric')" ] ||
        fail "$prog read back: $(cat "$work/$prog.again")"
done
! scanned quord -n -c "$work/quord.conf" --saveconfigquit="$work/saved.conf" ||
    fail "quord's start opened $(head -1 "$scanlog")"
[ -s "$work/saved.conf" ] || fail "quord saved no configuration"
echo "options_no_path_scan: all checks passed"
