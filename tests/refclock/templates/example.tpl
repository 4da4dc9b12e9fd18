# Replies of an example clock, for the fixtures that include example.tpl.
# An NMEA sentence of the moment it leaves at, its checksum the XOR of the
# octets between "$" and "*":
define rmc ${mark}GPRMC,{hour}{minute}{second}.{hundredths},A,4807.038,N,01131.000,E,0.0,0.0,{day}{month}{yy},,{stop}*{xor:hex}\r\n
# A binary time code: STX, day of the year, hour, minute and second in
# BCD, an 8-bit sum of those octets, ETX.
define bcdtime \x02{mark}bcd({doy}{hour}{minute}{second}){sum:octet}\x03
