# The Forum Graphic station's answer to the date request: DLE, 'D', then
# packed decimal year, day of the year (hundreds in the low half), hour,
# minute, second and two digits of milliseconds, a half octet of
# microseconds, padded to 24 octets and ended by CR.
define fganswer \x10Dbcd({yy})bcd({doy})bcd({hour}{minute}{second}00)\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\r
