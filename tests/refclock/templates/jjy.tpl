# Replies of the JJY receivers, for the fixtures that include jjy.tpl
# after "zone +09:00": each renders Japan Standard Time when it leaves.
# The weekday of the date lines is a fixed one: the driver does not read it.
#
# Tristate JJY01: "date\r\n" and "stim\r\n".
define jjy01_date {year}/{month}/{day} FRI\r\n
define jjy01_stim {hour}:{minute}:{second}\r\n
# CDEX JST2000: the answer to ENQ "1J" ETX, framed by STX and ETX.
define cdex \x02J{yy}{month}{day}5{hour}{minute}{second}{tenths}\x03
# Echo Keisokuki LT2000 in continuous mode: 17 characters, the last four
# not read.
define lt2000 {yy}{month}{day}5{hour}{minute}{second}0000\r
# Citizen TIC JJY200: a line every second, unasked.
define citizen 'OK {yy}/{month}/{day} 5 {hour}:{minute}:{second}\r\n
# Tristate GPSclock01: its NMEA sentences and command prompts come
# between the answers to "date\r\n" and "time\r\n".
define gps_nmea $GPGSA,A,3,01,02,03,,,,,,,,,,1.5,1.0,1.1*30\r\n$PFEC,GPint,RMC01*00\r\n
define gps_date {gps_nmea}$Cmd>{year}/{month}/{day}\r\n
define gps_time $Cmd>\r\n{gps_nmea}{hour}:{minute}:{second}\r\n
