# The Heath GC-1000's answer to "T": the time with hundredths (the first
# digit the tenths), four blanks to keep 23 characters, the date.
define code {hour}:{minute}:{second}.{hundredths}    {month}/{day}/{yy}\r
