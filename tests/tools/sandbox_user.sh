#!/bin/sh
# tools/sandbox started by an ordinary user, as make check is on a machine
# where a user with sudo runs it: root inside, loopback up, and named
# network namespaces although the user may not add /run/netns to the
# host's /run. Run as root, the test takes the user "nobody" (uid 65534)
# and a fresh /run of root's without netns/ in it, as a new machine has,
# and an ordinary user's PATH, without sbin: inside, root's programs
# (sysctl) are found all the same.
#     sandbox_user.sh SANDBOX
set -eu
sandbox="$1"
if [ "$(id -u)" -eq 0 ] && ! command -v setpriv >/dev/null 2>&1; then
    echo "sandbox_user: no setpriv (util-linux) to become an ordinary user"
    exit 77
fi
# as_user COMMAND [ARG...]
as_user() {
    if [ "$(id -u)" -ne 0 ]; then
        "$@"
        return
    fi
    # shellcheck disable=SC2016
    unshare --mount --propagation private -- /bin/sh -c 'mount -t tmpfs -o mode=755 tmpfs /run &&
        exec setpriv --reuid=65534 --regid=65534 --clear-groups -- "$@"' as_user "$@"
}
fail() {
    echo "sandbox_user: $*" >&2
    exit 1
}
status=0
# shellcheck disable=SC2016
out=$(cd / && as_user env -u QUOR_SANDBOXED PATH=/usr/local/bin:/usr/bin:/bin "$sandbox" /bin/sh -c '
    id -u
    command -v sysctl >/dev/null && echo sysctl found
    ip -o link show lo | grep -q "[<,]UP[,>]" && echo loopback up
    ip netns add quor_user_test && ip netns exec quor_user_test true && ip netns list' 2>&1) || status=$?
[ "$status" -eq 0 ] || fail "the sandbox failed with status $status: $out"
printf '%s\n' "$out" | grep -qx 0 || fail "not root inside: $out"
printf '%s\n' "$out" | grep -qx 'loopback up' || fail "loopback not up: $out"
printf '%s\n' "$out" | grep -qx 'sysctl found' || fail "no sysctl on the PATH inside: $out"
printf '%s\n' "$out" | grep -q '^quor_user_test' || fail "no named network namespace: $out"
[ ! -e /run/netns/quor_user_test ] || fail "the namespace's name leaked out of the sandbox"
echo "sandbox_user: root inside, loopback up, sysctl found, a named network namespace"
