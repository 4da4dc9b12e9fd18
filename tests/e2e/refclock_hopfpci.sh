#!/bin/sh
# The hopf 6039 PCI driver on a private /dev without the board: with
# /dev/hopf6039 a regular file the driver starts, and its control call
# fails at every poll with the error logged; without the device it does
# not start, and says why.
set -eu
if [ -z "${QUOR_DEVNS:-}" ]; then
    QUOR_DEVNS=1 exec "$QUOR_BUILD/tests/refclock/devns" /bin/sh "$0" "$@"
fi
. "$(dirname "$0")/lib/quord_e2e.sh"
. "$(dirname "$0")/lib/refclock_e2e.sh"
query="$QUOR_BUILD/quorquery/quorquery"
logs="quord.log quord.out quord-none.log quord-none.out"
export SIMCLOCK_STATE="$work/clock" LD_PRELOAD="$QUOR_BUILD/tests/simclock/libsimclock.so"
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0"

message="HOPF_P(0): HOPF_CLOCK_GET_UTC: Inappropriate ioctl for device"
clock_conf "server 127.127.39.0 minpoll 4"
has_clock() {
    for id in $("$query" -n -c associations 127.0.0.1 | awk '$2 ~ /^[0-9]+$/ { print $2 }'); do
        case "$("$query" -n -c "readvar $id srcadr" 127.0.0.1)" in
        *"srcadr=127.127.39.0"*) return 0 ;;
        esac
    done
    return 1
}

: >/dev/hopf6039
start_daemon "$work/quord.log" "$work/quord.out" -c "$work/quord.conf" || fail "daemon did not start"
logged_twice() { [ "$(grep -cF "$message" "$work/quord.log")" -ge 2 ]; }
wait_until 120 logged_twice || fail "the failing call was not logged at each poll"
has_clock || fail "the clock's association is not listed"
[ -s /dev/hopf6039 ] && fail "the driver wrote to the device file"
stop_daemon

rm /dev/hopf6039
start_daemon "$work/quord-none.log" "$work/quord-none.out" -c "$work/quord.conf" ||
    fail "daemon did not start without the device"
wait_for "$work/quord-none.log" "HOPF_P(0): open /dev/hopf6039: No such file or directory" ||
    fail "the failed open was not logged"
has_clock && fail "the clock started without its device"
[ ! -e /dev/hopf6039 ] || fail "the driver made the device"
grep -qF "$message" "$work/quord-none.log" && fail "a clock that did not start was polled"
stop_daemon
echo "refclock_hopfpci: all checks passed"
