# A dumb clock's second: the carriage return on time, a line feed, then
# the local time of day (the line ends with the next second's return).
define tick \r\n{hour}:{minute}:{second}
