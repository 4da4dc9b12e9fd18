# The hopf serial receiver's line of each second: status 8 (radio
# synchronized), weekday, hour, minute, second, day, month, two-digit year.
define hopfline 85{hour}{minute}{second}{day}{month}{yy}\r
