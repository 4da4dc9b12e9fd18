# Sentences of an NMEA GPS receiver, of the moment they leave at, each
# checksum the XOR of the octets between "$" and "*".
define rmc ${mark}GPRMC,{hour}{minute}{second}.{hundredths},A,4807.038,N,01131.000,E,0.0,0.0,{day}{month}{yy},,{stop}*{xor:hex}\r\n
# Not synchronized (status V), and without a checksum.
define rmc_void ${mark}GPRMC,{hour}{minute}{second}.{hundredths},V,4807.038,N,01131.000,E,0.0,0.0,{day}{month}{yy},,{stop}*{xor:hex}\r\n
define rmc_bare $GPRMC,{hour}{minute}{second}.{hundredths},A,4807.038,N,01131.000,E,0.0,0.0,{day}{month}{yy},,\r\n
define gga ${mark}GPGGA,{hour}{minute}{second}.{hundredths},4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,{stop}*{xor:hex}\r\n
