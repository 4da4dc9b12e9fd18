# Replies of the telephone time services, for the fixtures of the modem
# driver and for fakemodem. NIST: MJD, date, time, DST, leap, DUT1,
# advance, label and the on-time mark '#' (50 characters before CR LF).
# USNO: MJD, day of the year, time and zone (20 characters), its on-time
# mark a '*' alone.
define nist 61420 {yy}-{month}-{day} {hour}:{minute}:{second} 00 0 -.1 045.0 UTC(NIST) #\r\n
define usno 61420 {doy} {hour}{minute}{second} UTC\r\n
define ontime *\r\n
# A second of USNO's line as fakemodem sends it at the whole second: an
# empty line stamps the code, the mark after it repeats the code.
define usno_second \r\n{usno}{ontime}
