# The Zyfer GPStarplus's message of each second: UTC (time mode 2), figure
# of merit 4, operation mode 1.
define zyfertime !TIME,{year},{doy},{hour},{minute},{second},2,4,1\r\n
