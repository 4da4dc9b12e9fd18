#!/bin/sh
# tools/sandbox on a kernel without user namespaces: one line naming the
# sysctl to change, exit 125, and the command never runs unconfined. An
# unshare that always fails stands in for such a kernel.
set -eu
sandbox="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '#!/bin/sh\necho "unshare: unshare failed: Operation not permitted" >&2\nexit 1\n' >"$work/unshare"
chmod +x "$work/unshare"
status=0
env -u QUOR_SANDBOXED PATH="$work:$PATH" "$sandbox" touch "$work/ran" >"$work/out" 2>"$work/err" || status=$?
fail() { echo "sandbox_refusal: $*" >&2; cat "$work/err" >&2; exit 1; }
[ "$status" -eq 125 ] || fail "exit status $status, not 125"
[ ! -e "$work/ran" ] || fail "the command ran outside a sandbox"
[ "$(wc -l <"$work/err")" -eq 1 ] || fail "not one line"
grep -q '^sandbox: this kernel does not allow user namespaces; enable them with: sysctl -w ' "$work/err" ||
    fail "unexpected message"
[ ! -s "$work/out" ] || fail "wrote to standard output"
