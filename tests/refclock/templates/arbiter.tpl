# The Arbiter 1088's broadcast time code: synchronized, year, day of the
# year and time of day, then text the driver does not read, 26 characters.
define arbtime \x20{yy} {doy} {hour}:{minute}:{second} UTC  #   \r\n
