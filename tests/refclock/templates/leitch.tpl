# Replies of a Leitch CSD 5300 master clock: the date (YYMMDD) after "D",
# the time (HHMMSS) after "T", each ended by a carriage return.
define date {yy}{month}{day}\r
define time {hour}{minute}{second}\r
