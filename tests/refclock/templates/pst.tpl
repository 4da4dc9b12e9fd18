# Answers of a PSTI/Traconex WWV/WWVH receiver to "QTQDQM", for the
# fixtures that include pst.tpl: the time, the date and the status.
# The time of day to the millisecond, an "F" after it.
define time P{hour}:{minute}:{second}.{ms}F\r
# Nine characters, then the day of the year.
define date ABCDEFGHI{doy}\r
# The status word: character 9 "8" synchronized, character 12 "H" WWVH;
# then the minutes since the receiver last heard the station.
define synced XXXXXXXXX8XXH 0005\r
define unsynced XXXXXXXXX7XXH 0005\r
define answer {time}{date}{synced}
define unsynced_answer {time}{date}{unsynced}
