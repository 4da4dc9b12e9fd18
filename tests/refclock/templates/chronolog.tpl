# The Chrono-log K's lines, local time: a date and a time of day, each
# after the carriage return and line feed that mark its moment.
define date \r\nY {yy}/{month}/{day}
define time \r\nZ {hour}:{minute}:{second}
