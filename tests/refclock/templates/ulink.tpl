# Time codes of Ultralink WWVB receivers, each after the carriage return
# and line feed that mark its second.
# Model 320 (24 characters): sync (blank: locked), quality 5, mode A, year,
# day of the year, time, hundredths, leap character, a blank.
define m320 \r\n 5A{year}{doy} {hour}:{minute}:{second}.{hundredths}\x20\x20
# Model 33x 'S' code (32 characters): quality '0' '2', locked (':').
define s33x \r\nS123 02 {year}/{doy}XXXX {hour}:{minute}:{second}\x20\x20\x20
