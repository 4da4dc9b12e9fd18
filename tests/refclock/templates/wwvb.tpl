# Time codes of a Spectracom receiver, for the fixtures that include
# wwvb.tpl; each second the receiver sends a CR and an LF, then the code,
# which the next second's CR ends.
# Format 0: sync, day of the year, time, daylight and time zone.
define code22 \r\n   {doy} {hour}:{minute}:{second}  TZ=00
# Format 2: sync, quality, year, day, time to the millisecond, leap blank.
define code24 \r\n   {yy} {doy} {hour}:{minute}:{second}.{ms}\x20\x20
# The GPS format: sync, the date, the time in UTC, daylight and leap.
define code29 \r\n0003   {year}{month}{day} {hour}{minute}{second}+0000\x20\x20
define bad \r\nmonitor line
