# Replies of a Kinemetrics/TrueTime clock (a TM/TMD kind), for the
# fixtures that include true.tpl.
# Its answer to "F18\r": the banner, a blank first.
define banner \x20TRUETIME Mk III\r
# The once-a-second time code: day of the year, hour, minute, second and
# the quality character, a blank when synchronized.
define timecode {doy}:{hour}:{minute}:{second}\x20\r
