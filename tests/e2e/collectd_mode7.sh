#!/bin/sh
# collectd's NTP plugin, an independent client of the private (mode 7)
# requests, against quord with "enable mode7" on a host that refuses every
# clock setting (the sandbox, no simulated clock): it asks for the kernel
# values first, then for the associations, and records the loop's
# frequency offset, time offset and error and the local clock's
# dispersion through its CSV writer.
set -eu
. "$(dirname "$0")/lib/quord_e2e.sh"
collectd=/usr/sbin/collectd
plugins=/usr/lib/collectd
[ -x "$collectd" ] && [ -f "$plugins/ntpd.so" ] && [ -f "$plugins/csv.so" ] ||
    fail "collectd with its ntpd and csv plugins is missing (tools/install-deps installs collectd-core)"
logs="quord.log quord.out collectd.log collectd.out"
cpid=
cleanup() { [ -n "$cpid" ] && kill -9 "$cpid" 2>/dev/null || true; }

# One association, the local clock, so the peer requests that follow the
# kernel's have something to answer.
start_orphan_daemon "enable mode7" "server 127.127.1.0 minpoll 4"

mkdir -p "$work/csv" "$work/base"
cat >"$work/collectd.conf" <<CONF
Hostname "quortest"
FQDNLookup false
BaseDir "$work/base"
PIDFile "$work/collectd.pid"
PluginDir "$plugins"
TypesDB "/usr/share/collectd/types.db"
Interval 1
LoadPlugin logfile
<Plugin logfile>
  LogLevel info
  File "$work/collectd.log"
</Plugin>
LoadPlugin ntpd
<Plugin ntpd>
  Host "127.0.0.1"
  Port "123"
  ReverseLookups false
  IncludeUnitID true
</Plugin>
LoadPlugin csv
<Plugin csv>
  DataDir "$work/csv"
  StoreRates false
</Plugin>
CONF
"$collectd" -f -C "$work/collectd.conf" >"$work/collectd.out" 2>&1 &
cpid=$!

# A value line of a CSV file: the time, then the value.
recorded() { # NAME
    for _r_f in "$work"/csv/quortest/ntpd/"$1"-*; do
        [ -f "$_r_f" ] && grep -Eq '^[0-9]+(\.[0-9]+)?,-?[0-9.e+-]+$' "$_r_f" && return 0
    done
    return 1
}
wait_until 60 recorded frequency_offset-loop ||
    fail "collectd recorded no frequency_offset-loop: $(find "$work/csv" -type f | tr '\n' ' ')"
# The rest of the same read, written one file after the other.
for v in time_offset-loop time_offset-error time_dispersion-LOCAL-0; do
    wait_until 10 recorded "$v" || fail "collectd recorded no $v"
done
kill -0 "$cpid" 2>/dev/null || fail "collectd ended"
! grep -qi 'ntpd.*\(error\|failed\)' "$work/collectd.log" || fail "collectd's ntpd plugin reported errors"
kill -TERM "$cpid" 2>/dev/null || true
wait "$cpid" 2>/dev/null || true
cpid=
stop_daemon
echo "collectd recorded: $(find "$work/csv/quortest/ntpd" -type f -printf '%f ' | sort)"
