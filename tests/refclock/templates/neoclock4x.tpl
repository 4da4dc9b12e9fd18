# Replies of a NeoClock4X, for the fixtures that include neoclock4x.tpl.
# Its local time: UTC + 1 h (winter).
zone +01:00
# Its answer to 'V': noise, the copyright line, the firmware tag line and
# the serial number, which ends it.
define firmware \x00\x00\xA9 1999-2027 Linum\r\nNDF:A:* V3.1/R2\r\nS/N 123456\r\n
define firmware_b \xA9 1999-2027 Linum\r\nNDF:B:* V9.0\r\nS/N 654321\r\n
# The telegram each second: serial number, radio signal, day, month,
# year, time to the hundredth, radio source, winter time, quartz
# synchronized, the antennas and the 8-bit sum of all before it.
define telegram {mark}N4X123456100{day}{month}{yy}{hour}{minute}{second}{hundredths}00AWI1F2E{sum:hex}\r\n
