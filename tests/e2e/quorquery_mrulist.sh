#!/bin/sh
# quorquery's mrulist against a running quord whose MRU list holds clients
# from a few hundred loopback addresses (every address of 127.0.0.0/8 is
# local in the sandbox): the table and its flags, the limited, kod,
# mincount and laddr filters, every sort, and a retrieval while clients
# keep sending. Each row is checked against the table's format.
set -eu
. "$(dirname "$0")/lib/quord_e2e.sh"
. "$(dirname "$0")/lib/quorquery_e2e.sh"
clients="/usr/bin/python3 $(dirname "$0")/lib/ntp_clients.py"
logs="*.log *.out"
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0"

cat >"$work/quord.conf" <<CONF
restrict default
restrict 127.0.5.1 limited
restrict 127.0.5.2 limited kod
mru maxdepth 10000
rlimit memlock 0
CONF
start_daemon "$work/quord.log" "$work/quord.out" -c "$work/quord.conf" || fail "quord did not start"

$clients 127.0.0.1 127.0.3.1 200 >/dev/null
$clients 127.0.0.1 127.0.4.1 1 --each 5 >/dev/null
# Rate limiting marks a source at its second request; the kiss-o'-death
# is kept for that first excess only. The clients await the replies, and
# the daemon reads its socket in order: every request is in the list
# before quorquery's first one is read.
$clients 127.0.0.1 127.0.5.1 2 --each 2 >/dev/null

q() { "$qq" -n "$@" 127.0.0.1; }
EQ78='=============================================================================='
ROW=' *[0-9]+ +[0-9]+ +[0-9a-f]+ [.LK] [0-7] [0-7] +[0-9]+ +[0-9]+ [0-9.]+'
# mru CMD NAME: runs CMD, checks the header, every row, the summary line
# on standard error and that no address comes twice; the rows in NAME.rows.
mru() {
    q -c "$1" >"$work/$2.out" 2>"$work/$2.err" || fail "$1: status $?"
    [ "$(sed -n 1p "$work/$2.out")" = "lstint avgint rstr r m v  count rport remote address" ] ||
        fail "$1: header $(sed -n 1p "$work/$2.out"): $(cat "$work/$2.err")"
    [ "$(sed -n 2p "$work/$2.out")" = "$EQ78" ] || fail "$1: second line"
    sed 1,2d "$work/$2.out" >"$work/$2.rows"
    grep -Evx -- "$ROW" "$work/$2.rows" >"$work/$2.bad" && fail "$1: rows out of format: $(head -3 "$work/$2.bad")"
    # Progress lines (every 5 s) end in a carriage return, not a line feed.
    tr '\r' '\n' <"$work/$2.err" | grep -Eqx "Retrieved [0-9]+ unique MRU entries and [0-9]+ updates\." ||
        fail "$1: no summary: $(cat "$work/$2.err")"
    [ "$(awk '{ print $9 }' "$work/$2.rows" | sort | uniq -d | wc -l)" -eq 0 ] || fail "$1: an address twice"
    return 0
}
addr_of() { awk '{ print $9 }' "$work/$1.rows"; }

mru mrulist all
n=$(wc -l <"$work/all.rows")
[ "$n" -ge 203 ] || fail "only $n entries: $(tail -3 "$work/all.out")"
grep -Eq "^ *[0-9]+ +[0-9]+ +[0-9a-f]*20 L [0-7] 4 +2 +[0-9]+ 127\.0\.5\.1$" "$work/all.rows" ||
    fail "127.0.5.1 not rate limited: $(grep ' 127.0.5.1$' "$work/all.rows")"
grep -Eq "^ *[0-9]+ +[0-9]+ +[0-9a-f]*4[0-9a-f]{2} K 3 4 +2 +[0-9]+ 127\.0\.5\.2$" "$work/all.rows" ||
    fail "127.0.5.2 not kiss-o'-death: $(grep ' 127.0.5.2$' "$work/all.rows")"
grep -Eq ' 3 4 +5 +[0-9]+ 127\.0\.4\.1$' "$work/all.rows" || fail "127.0.4.1 not counted 5 times"

# The filters.
mru "mrulist limited" limited
[ "$(addr_of limited | sort | tr '\n' ' ')" = "127.0.5.1 127.0.5.2 " ] || fail "limited: $(addr_of limited)"
mru "mrulist kod" kod
[ "$(addr_of kod)" = "127.0.5.2" ] || fail "kod: $(addr_of kod)"
mru "mrulist mincount=3" mincount
addr_of mincount | grep -qx '127.0.4.1' || fail "mincount=3 lacks 127.0.4.1"
addr_of mincount | grep -Evqx '127\.0\.4\.1|127\.0\.0\.1' && fail "mincount=3: $(addr_of mincount)"
awk '$7 < 3 { exit 1 }' "$work/mincount.rows" || fail "mincount=3 shows smaller counts"
mru "mrulist laddr=127.0.0.1" laddr
[ "$(wc -l <"$work/laddr.rows")" -ge 203 ] || fail "laddr=127.0.0.1 lost entries"
q -c "mrulist foo=1" >/dev/null 2>"$work/foo.err"
grep -qx 'ignoring unrecognized mrulist parameter: foo=1' "$work/foo.err" || fail "foo=1 not reported"

# Every sort: the column it sorts by in order.
ordered() { # NAME COLUMN up|down [ip]
    awk -v c="$2" -v dir="$3" -v ip="${4:-}" '
        function key(s,  p) { if (ip == "") return s + 0; split(s, p, "."); return ((p[1] * 256 + p[2]) * 256 + p[3]) * 256 + p[4] }
        NR > 1 && ((dir == "up" && key($c) < prev) || (dir == "down" && key($c) > prev)) { bad = 1 }
        { prev = key($c) }
        END { exit bad }' "$work/$1.rows" || fail "sort $1 not by column $2 $3"
}
for s in lstint -lstint avgint -avgint addr -addr count -count; do
    mru "mrulist sort=$s" "sort$s"
    [ "$(wc -l <"$work/sort$s.rows")" -ge 203 ] || fail "sort=$s lost entries"
done
ordered sortlstint 1 up
ordered sort-lstint 1 down
ordered sortavgint 2 up
ordered sort-avgint 2 down
ordered sortaddr 9 up ip
ordered sort-addr 9 down ip
ordered sortcount 7 up
ordered sort-count 7 down

# While clients keep sending: each answer may meet a changed list. The
# clients go at the pace the daemon answers them: a flood that filled its
# receive queue (a daemon under the sanitizer on a loaded machine is slow)
# would drop the requests of quorquery too. The pause between rounds keeps
# each source's updates far enough apart for a retrieval to go on from the
# entries it has.
$clients 127.0.0.1 127.0.6.1 300 --seconds 15 --gap 100 >"$work/busy.out" &
busy=$!
sleep 1
i=0
while [ "$i" -lt 3 ]; do
    mru "mrulist" "busy$i"
    i=$((i + 1))
done
wait "$busy" || fail "the clients failed"
cat "$work"/busy*.err | tr '\r' '\n' | grep Retrieved
echo PASS
