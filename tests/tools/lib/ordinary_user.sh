# Sourced by the install tests: as_user runs a command as an ordinary user,
# the one running the test, or "nobody" (uid 65534) when that is root, so
# that the command meets the refusals an ordinary user meets. user_can
# tells whether that user may read a path (a build below a home folder
# of mode 700 is out of nobody's reach: the test is then skipped).
#     as_user COMMAND [ARG...]
#     user_can_read PATH
#     own_for_user PATH...     gives PATH to that user (when root)
as_user() {
    if [ "$(id -u)" -ne 0 ]; then
        "$@"
        return
    fi
    setpriv --reuid=65534 --regid=65534 --clear-groups -- "$@"
}
user_can_read() {
    as_user test -r "$1"
}
own_for_user() {
    [ "$(id -u)" -ne 0 ] || chown -R 65534:65534 "$@"
}
if [ "$(id -u)" -eq 0 ] && ! command -v setpriv >/dev/null 2>&1; then
    echo "no setpriv (util-linux) to become an ordinary user"
    exit 77
fi
