#!/bin/sh
# tools/sandbox where the kernel refuses user namespaces: one line on
# standard error that names the cause found on that host and the remedy
# for that cause only, exit 125, and the command never runs unconfined.
# Stand-ins play each kind of host: an unshare that fails with the
# kernel's error, an ischroot and an id that answer as such a host would,
# and the host's /proc/sys settings and container marks in a folder of
# their own (QUOR_SANDBOX_HOST_ROOT).
#     sandbox_refusal.sh SANDBOX
set -eu
sandbox="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
cat >"$work/bin/unshare" <<'SH'
#!/bin/sh
echo "unshare: $FAKE_UNSHARE_ERROR" >&2
exit 1
SH
printf '#!/bin/sh\nexit "$FAKE_ISCHROOT"\n' >"$work/bin/ischroot"
printf '#!/bin/sh\necho "$FAKE_UID"\n' >"$work/bin/id"
chmod +x "$work/bin/unshare" "$work/bin/ischroot" "$work/bin/id"

eperm="unshare failed: Operation not permitted"
failed=0
# case NAME UNSHARE-ERROR ISCHROOT-STATUS UID SETTINGS EXPECTED: SETTINGS
# are "file=value" under /proc/sys, or a file to create ("/.dockerenv").
case_() {
    name="$1" error="$2" chroot="$3" uid="$4" settings="$5" expected="$6"
    host="$work/host-$name"
    mkdir -p "$host/proc/sys/user" "$host/proc/sys/kernel" "$host/run"
    echo 96333 >"$host/proc/sys/user/max_user_namespaces"
    for s in $settings; do
        case "$s" in
        *=*) echo "${s#*=}" >"$host/proc/sys/${s%%=*}" ;;
        *) : >"$host$s" ;;
        esac
    done
    rm -f "$work/ran"
    status=0
    env -u QUOR_SANDBOXED PATH="$work/bin:$PATH" QUOR_SANDBOX_HOST_ROOT="$host" FAKE_UNSHARE_ERROR="$error" \
        FAKE_ISCHROOT="$chroot" FAKE_UID="$uid" "$sandbox" touch "$work/ran" >"$work/out" 2>"$work/err" || status=$?
    why=""
    [ "$status" -eq 125 ] || why="exit status $status, not 125"
    [ ! -e "$work/ran" ] || why="the command ran outside a sandbox"
    [ ! -s "$work/out" ] || why="wrote to standard output"
    [ "$(wc -l <"$work/err")" -eq 1 ] || why="not one line"
    [ "$(cat "$work/err")" = "sandbox: cannot start: $expected" ] || why="unexpected message"
    if [ -n "$why" ]; then
        echo "sandbox_refusal: $name: $why; it said:" >&2
        cat "$work/err" >&2
        echo "  expected: sandbox: cannot start: $expected" >&2
        failed=1
    fi
}

case_ turned-off "unshare failed: No space left on device" 1 1000 user/max_user_namespaces=0 \
    "user namespaces are turned off (user.max_user_namespaces is 0); turn them on with: sudo sysctl -w user.max_user_namespaces=15000"
case_ chroot "$eperm" 0 0 "" \
    "this is a chroot, and the kernel refuses user namespaces in a chroot whatever its settings; run the tests outside it (on the host, or in a virtual machine or container that allows user namespaces)"
case_ chroot-user "$eperm" 0 1000 kernel/unprivileged_userns_clone=1 \
    "this is a chroot, and the kernel refuses user namespaces in a chroot whatever its settings; run the tests outside it (on the host, or in a virtual machine or container that allows user namespaces)"
case_ root-only "$eperm" 1 1000 kernel/unprivileged_userns_clone=0 \
    "the kernel allows user namespaces to root only (kernel.unprivileged_userns_clone is 0); allow them to every user with: sudo sysctl -w kernel.unprivileged_userns_clone=1"
# The same switch does not bind root: something else refused it.
case_ root-only-as-root "$eperm" 1 0 kernel/unprivileged_userns_clone=0 \
    "the kernel refused a user namespace and none of the known causes applies (unshare: $eperm)"
case_ apparmor "write failed /proc/self/uid_map: Operation not permitted" 1 1000 \
    "kernel/unprivileged_userns_clone=1 kernel/apparmor_restrict_unprivileged_userns=1" \
    "AppArmor refuses user namespaces to programs without a profile that allows them (kernel.apparmor_restrict_unprivileged_userns is 1); lift the restriction with: sudo sysctl -w kernel.apparmor_restrict_unprivileged_userns=0"
case_ limit-reached "unshare failed: No space left on device" 1 1000 user/max_user_namespaces=40 \
    "the kernel's limit of 40 user namespaces (user.max_user_namespaces) is reached; end the programs that hold them, or raise it with: sudo sysctl -w user.max_user_namespaces=80"
case_ container "$eperm" 1 0 /.dockerenv \
    "this container refuses user namespaces (its seccomp profile forbids unshare); start it with: --security-opt seccomp=unconfined"
case_ unknown "$eperm" 1 1000 "" \
    "the kernel refused a user namespace and none of the known causes applies (unshare: $eperm)"
[ "$failed" = 0 ] || exit 1
echo "sandbox_refusal: each kind of host named in one line, with its remedy"
