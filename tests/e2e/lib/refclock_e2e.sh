# Shared checks of the reference-clock e2e scripts, sourced after
# quord_e2e.sh:
#     . "$(dirname "$0")/lib/refclock_e2e.sh"

# written TRANSCRIPT: all the driver wrote, escaped as ptyplay's
# transcript shows it, on one line.
written() { sed 's/^[0-9.]* //' "$1" 2>/dev/null | tr -d '\n'; }
# writes_first TRANSCRIPT FILE: the driver's first octets are those FILE
# holds, escaped the same way (for wait_until).
writes_first() { case "$(written "$1")" in "$(cat "$2")"*) return 0 ;; esac; return 1; }
# synced_to REFID: the daemon answers synchronized at stratum 1 with the
# reference identifier REFID (eight hex digits); the last reply in $reply
# (for wait_until).
synced_to() {
    reply=$("$QUOR_BUILD/tests/ntpprobe/ntpprobe" 127.0.0.1 123 4) || return 1
    case "$reply" in *"leap=0 "*" stratum=1 refid=$1 "*) return 0 ;; esac
    return 1
}
# timecodes ADDRESS: the times of day of the clock's time codes in
# clockstats ("YYYY DDD HH:MM:SS.NNNNNNNNN", 2027 day 15).
timecodes() {
    awk -v a="$1" '$3 == a && $4 == "2027" && $5 == "015" { print $6 }' \
        "$work/stats/clockstats" 2>/dev/null
}
