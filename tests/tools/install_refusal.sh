#!/bin/sh
# make install and make uninstall where they cannot do their work, as an
# ordinary user ("nobody" when the tests run as root):
# - tools/install into a prefix the user may not write refuses before it
#   builds anything, saying to use sudo make install or a PREFIX of one's
#   own, and creates nothing;
# - the uninstall of a manifest whose files the user may not remove fails,
#   naming each of them, removes what it may, and says "Removed" only for
#   what it removed;
# - run as root in a tree another user owns (sudo make install), it builds
#   as that user and leaves nothing of root's in the build folder.
# A stand-in make and cmake record what they were asked to do.
#     install_refusal.sh SOURCE [CMAKE]
set -eu
source_dir="$1"
cmake="${2:-cmake}"
. "$(dirname "$0")/lib/ordinary_user.sh"
work=$(mktemp -d)
trap 'chmod -R u+w "$work" 2>/dev/null; rm -rf "$work"' EXIT
fail() {
    echo "install_refusal: $*" >&2
    [ -f "$work/out" ] && cat "$work/out" >&2
    exit 1
}
mkdir "$work/bin"
# make TARGET: records "TARGET uid".
printf '#!/bin/sh\necho "$2 $(id -u)" >>"$RECORD"\n' >"$work/bin/make"
# cmake --install BUILD --prefix P: a manifest in BUILD, as root leaves it.
printf '#!/bin/sh\necho "install $(id -u)" >>"$RECORD"\n: >"$2/install_manifest.txt"\n' >"$work/bin/cmake"
chmod 755 "$work/bin" "$work/bin/make" "$work/bin/cmake"
own_for_user "$work"
chmod 755 "$work/bin" "$work/bin/make" "$work/bin/cmake"

# A prefix the user may not write: refused before anything is built.
mkdir "$work/locked"
own_for_user "$work/locked"
chmod 555 "$work/locked"
status=0
(cd "$source_dir" && as_user env RECORD="$work/record" MAKE="$work/bin/make" CMAKE="$work/bin/cmake" \
    BUILD="$work/build" "$source_dir/tools/install" "$work/locked/usr") >"$work/out" 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "an install into a prefix it may not write exits $status, not 1"
grep -q "may not write to $work/locked; install as root with: sudo make install" "$work/out" ||
    fail "the refusal does not name the folder and sudo make install"
grep -q "make install PREFIX=" "$work/out" || fail "the refusal does not offer PREFIX="
[ ! -e "$work/record" ] || fail "it built or installed before refusing: $(cat "$work/record")"
[ -z "$(ls -A "$work/locked")" ] || fail "the refused install created $(ls -A "$work/locked")"

# An uninstall that cannot remove two files: fails, naming both.
mkdir -p "$work/prefix/bin" "$work/prefix/share/doc/quor"
for f in bin/quorlite share/doc/quor/quord.conf share/doc/quor/quord.service; do
    echo x >"$work/prefix/$f"
    echo "$work/prefix/$f"
done >"$work/manifest"
own_for_user "$work/prefix" "$work/manifest"
chmod 555 "$work/prefix/share/doc/quor"
status=0
as_user "$cmake" -DMANIFEST="$work/manifest" -P "$source_dir/cmake/QuorUninstall.cmake" >"$work/out" 2>&1 ||
    status=$?
[ "$status" -ne 0 ] || fail "an uninstall that could not remove files exits 0"
for f in share/doc/quor/quord.conf share/doc/quor/quord.service; do
    [ -e "$work/prefix/$f" ] || fail "$f went although its folder is read-only (the test is wrong)"
    grep -qxF "  $work/prefix/$f" "$work/out" || fail "the failed uninstall does not name $f"
    ! grep -qF "Removed: $work/prefix/$f" "$work/out" || fail "it says it removed $f"
done
[ ! -e "$work/prefix/bin/quorlite" ] || fail "the file it may remove is still there"
grep -qxF -- "-- Removed: $work/prefix/bin/quorlite" "$work/out" || fail "no Removed line for bin/quorlite"
grep -qF "sudo make uninstall" "$work/out" || fail "the failed uninstall does not say how to do it"
chmod 755 "$work/prefix/share/doc/quor"

# sudo make install in another user's tree: the build as that user, and the
# build folder theirs again afterwards, even what an earlier root build left.
if [ "$(id -u)" -eq 0 ]; then
    mkdir -p "$work/tree/build"
    : >"$work/tree/build/left-by-root"
    chown 65534:65534 "$work/tree" "$work/tree/build"
    : >"$work/record"
    chmod 666 "$work/record"
    (cd "$work/tree" && RECORD="$work/record" MAKE="$work/bin/make" CMAKE="$work/bin/cmake" BUILD="$work/tree/build" \
        "$source_dir/tools/install" "$work/root-prefix") >"$work/out" 2>&1 || fail "the root install failed"
    grep -qx "build 65534" "$work/record" || fail "root did not build as the tree's owner: $(cat "$work/record")"
    grep -qx "install 0" "$work/record" || fail "root did not install: $(cat "$work/record")"
    rooted=$(find "$work/tree" ! -user 65534)
    [ -z "$rooted" ] || fail "root's install left in the build folder: $rooted"
fi
echo "install_refusal: an unwritable prefix refused before building, a failed uninstall named, sudo make install builds as the tree's owner"
