# The Austron 2201A's time of coincidence: year:day:hour:minute:second.ms,
# synchronized.
define toc {yy}:{doy}:{hour}:{minute}:{second}.{ms}\r\n
