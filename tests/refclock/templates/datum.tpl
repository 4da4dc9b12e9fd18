# The answer of a Datum Precision Time System to "//k/mn": seven octets of
# BCD, the day of the year (led by a zero nibble), hour, minute, second and
# milliseconds, a zero nibble last.
define answer bcd({doy}{hour}{minute}{second}{ms}0)
