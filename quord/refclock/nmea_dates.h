// Dates of NMEA sentences made whole: a time of day alone, a two-digit
// year or a GPS week count that rolls over every 1024 weeks, unfolded
// around the local receive time into one full time stamp.
#pragma once

#include <cstdint>

#include "quor/fixed_point.h"
#include "quor/ntp_calendar.h"
#include "refclock/nmea_fields.h"

struct peer;

// Day numbers: Rata Die 722820 is 1980-01-06 (the GPS epoch).
inline constexpr int32_t DAY_GPS_STARTS = 722820;

// Set once by nmea_init: the earliest NTP day a GPS week count may unfold
// to, and that day's year.
extern int32_t g_gpsMinBase;
extern int32_t g_gpsMinYear;

// A time of day placed within 12 hours of the receive time (NTP seconds):
// 1 when the date was filled.
int unfold_day(ntpcal_date* jd, uint32_t rec_ui);
// A two-digit year placed from 20 years before the receive time (never
// before g_gpsMinYear) to 80 years after: 1 when done.
int unfold_century(ntpcal_date* jd, uint32_t rec_ui);
// A two-digit year's century found from the GPS week, trying from
// *century_cache (19 to 23) on: 1 when one matches.
int gpsfix_century(ntpcal_date* jd, const gps_weektm* wd, uint16_t* century_cache);
// The reference time of a sentence's date and time near the receive time:
// unless the clock's mode trusts the receiver's date (0x20000), the date
// is moved by whole 1024-week eras into the 1024 weeks around the receive
// time; *epoch_warp keeps the last move in weeks, and a change is logged.
lfp eval_gps_time(const peer* p, const ntpcal_date* gpst, const nmea_offset* xofs, lfp rec,
                  int16_t* epoch_warp);

// Once at daemon start: the earliest GPS date from the build date.
void nmea_init();
