# Replies of an Arcron MSF clock, for the fixtures that include arc.tpl.
# UK summer time: UTC + 1 h.
zone +01:00
# The time reply: 'o', the time, a fixed weekday (Friday), the date, the
# status (summer time) and the flags (reception good), then its carriage
# return.
define time o{hour}{minute}{second}5{day}{month}{yy}23\r
# A quality reply while synchronizing and the one that ends the resync.
define syncing g35\r
define synced g05\r
