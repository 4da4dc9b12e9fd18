#!/bin/sh
# Installing the build as an ordinary user ("nobody" when the tests run as
# root): `cmake --install` into a temporary prefix puts the daemon in
# sbin/, every other program the build made in bin/, the example
# configuration and systemd unit in share/doc/quor/ (the unit naming the
# installed daemon), and writes nothing outside the prefix; the installed
# quord answers --help and --version; systemd accepts the unit and rates
# its exposure no worse than 7.0. DESTDIR goes before the prefix, and the
# manifest's uninstall leaves nothing behind. The install uses the
# component of its own so that the build's install_manifest.txt (make
# uninstall's) is not touched.
#     install.sh BUILD SOURCE [CMAKE]
set -eu
build="$1"
source_dir="$2"
cmake="${3:-cmake}"
. "$(dirname "$0")/lib/ordinary_user.sh"
work=$(mktemp -d)
manifest="$build/install_manifest_quor.txt"
trap 'rm -rf "$work"; rm -f "$manifest"' EXIT
fail() {
    echo "install: $*" >&2
    [ -f "$work/out" ] && cat "$work/out" >&2
    exit 1
}
user_can_read "$build/cmake_install.cmake" || {
    echo "install: an ordinary user may not read $build: skipped"
    exit 77
}
own_for_user "$work"
# The install writes its manifest into the build folder, which is not the
# ordinary user's when root built it: that one file is made theirs.
: >"$manifest"
own_for_user "$manifest"
install_into() { # PREFIX [DESTDIR]
    as_user env DESTDIR="${2:-}" "$cmake" --install "$build" --prefix "$1" --component quor >"$work/out" 2>&1 ||
        fail "cmake --install --prefix $1 failed"
}
uninstall() { # [DESTDIR]
    as_user env DESTDIR="${1:-}" "$cmake" -DMANIFEST="$manifest" -P "$source_dir/cmake/QuorUninstall.cmake" \
        >"$work/out" 2>&1 || fail "uninstall failed"
}

# Into a prefix of its own.
p="$work/prefix"
install_into "$p"
[ -x "$p/sbin/quord" ] || fail "no sbin/quord"
cmp -s "$source_dir/examples/quord.conf" "$p/share/doc/quor/quord.conf" ||
    fail "share/doc/quor/quord.conf is not examples/quord.conf"
unit="$p/share/doc/quor/quord.service"
[ -f "$unit" ] || fail "no share/doc/quor/quord.service"
grep -qx "ExecStart=$p/sbin/quord -n -c /etc/ntp.conf" "$unit" ||
    fail "the unit does not start the installed daemon: $(grep ExecStart "$unit")"
grep -qx 'Restart=on-failure' "$unit" || fail "the unit does not restart on failure"
grep -qx 'CapabilityBoundingSet=CAP_SYS_TIME CAP_NET_BIND_SERVICE' "$unit" ||
    fail "the unit keeps other capabilities"
grep -qx 'PrivateTmp=yes' "$unit" || fail "the unit has no private /tmp"
grep -q '^ProtectSystem=' "$unit" || fail "the unit does not protect the system"
# The unit differs from the example only in the daemon's path.
sed "s|$p/sbin/quord|/usr/local/sbin/quord|" "$unit" | cmp -s - "$source_dir/examples/quord.service" ||
    fail "the installed unit differs from examples/quord.service beyond its ExecStart path"
# systemd's own check of the unit, where systemd is installed: verify
# exits 0 on a line it ignores, so any complaint that names the unit
# fails; security rates the unit as it would run, without asking a running
# systemd.
if command -v systemd-analyze >/dev/null 2>&1; then
    as_user timeout 60 systemd-analyze verify "$unit" >"$work/out" 2>&1 || fail "systemd-analyze verify refuses the unit"
    ! grep -qF "$unit" "$work/out" || fail "systemd-analyze verify complains about the unit"
    as_user timeout 60 systemd-analyze security --offline=yes "$unit" >"$work/out" 2>&1 ||
        fail "systemd-analyze security fails on the unit"
    level=$(sed -n 's/.*Overall exposure level for quord.service: \([0-9.]*\).*/\1/p' "$work/out")
    [ -n "$level" ] || fail "systemd-analyze security gave no exposure level"
    awk -v l="$level" 'BEGIN { exit !(l <= 7.0) }' || fail "the unit's exposure level is $level, above 7.0"
fi

# Every program this build made is installed (the tools into bin/).
for prog in quorquery quorctl quorlite quorset quorkeys quorkern quorslew; do
    built=$(find "$build" -maxdepth 3 -type f -name "$prog" -perm -u+x | head -n 1)
    [ -z "$built" ] || [ -x "$p/bin/$prog" ] || fail "$prog was built but not installed into bin/"
done

# The installed daemon runs: these two only print.
as_user "$p/sbin/quord" --help >"$work/help" 2>&1 || fail "quord --help exits $?: $(cat "$work/help")"
grep -q -- '-c' "$work/help" || fail "quord --help does not show -c"
as_user "$p/sbin/quord" --version >"$work/version" 2>&1 || fail "quord --version exits $?"
version=$(sed -n 's/^project(quor VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
grep -q "quord.*$version" "$work/version" || fail "quord --version shows: $(cat "$work/version")"

uninstall
left=$(find "$p" -type f)
[ -z "$left" ] || fail "uninstall left: $left"
[ ! -e "$p/share/doc/quor" ] || fail "uninstall left share/doc/quor"

# With DESTDIR: the files under it, the unit naming the final path, and
# the manifest naming the final paths, so uninstall needs DESTDIR again.
d="$work/dest"
install_into /usr "$d"
[ -x "$d/usr/sbin/quord" ] || fail "no DESTDIR/usr/sbin/quord"
grep -qx 'ExecStart=/usr/sbin/quord -n -c /etc/ntp.conf' "$d/usr/share/doc/quor/quord.service" ||
    fail "the unit under DESTDIR does not name /usr/sbin/quord"
uninstall "$d"
left=$(find "$d" -type f)
[ -z "$left" ] || fail "uninstall under DESTDIR left: $left"
echo "install: prefix and DESTDIR installs as an ordinary user, quord --help and --version, the unit, uninstall"
