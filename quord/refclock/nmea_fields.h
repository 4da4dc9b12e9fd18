// NMEA 0183 sentences as a GPS receiver sends them: their form and
// checksum, a walk over their comma-separated fields, the time, date and
// GPS week data read from those fields, the blanking of position fields,
// and the unfolding of an incomplete date (a time of day alone, a two-digit
// year, a GPS week count modulo 1024) into one full time stamp near the
// local receive time.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "quor/fixed_point.h"
#include "quor/ntp_calendar.h"

struct peer;
struct refclock_state;

// A cursor over one received line (the text after the leading "$").
struct nmea_data {
    char* base;   // first character after "$"
    char* cursor; // somewhere in the text
    int length;   // characters from base to the end
    int index;    // field the cursor is in; field 0 is the sentence name
};

// The sentences this system knows, in the order of its tables.
enum nmea_sentence : int {
    NMEA_GPRMC = 0,
    NMEA_GPGGA = 1,
    NMEA_GPGLL = 2,
    NMEA_GPZDA = 3,
    NMEA_GPZDG = 4,
    NMEA_PGRMF = 5,
    NMEA_ARRAY_SIZE = 6,
    NMEA_UNKNOWN = -1,
};
// The mode bit selecting each sentence (ZDA and ZDG share one).
inline constexpr uint32_t sentence_mode[NMEA_ARRAY_SIZE] = {0x0001, 0x0002, 0x0004,
                                                            0x0008, 0x0008, 0x0100};

// GPS week data of a sentence.
struct gps_weektm {
    uint32_t wsecs; // seconds into the week, below 604800
    uint16_t week;  // week number modulo 1024
    int16_t leap;   // GPS - UTC, seconds
};

// What a sentence adds to its time of day: the fraction of the second read
// from its time field, and -1 s for a sentence that is a second early.
struct nmea_offset {
    int32_t seconds;
    int32_t nanoseconds; // 0 .. 999999999
};

// Terminates the line at length (negative: 0) and checks its form:
// -1 empty, 0 malformed, 1 well formed without checksum, 2 with a correct
// checksum. The line must have room for length + 1 characters.
int field_init(nmea_data* data, char* line, int length);
// The start of field fn (the end of the text when there are fewer).
char* field_parse(nmea_data* data, int fn);
// Blanks the fields (every character but "." becomes "_") and then the
// checksum; at most 7 fields are taken.
void field_wipe(nmea_data* data, std::initializer_list<int> fields);
// The sentence the line names, or NMEA_UNKNOWN.
nmea_sentence nmea_identify(const nmea_data* data);

// LEAP_NONE when the field is not empty and (its first character is tag)
// differs from inverted, else LEAP_ALARM.
uint8_t parse_qual(nmea_data* data, int idx, char tag, bool inverted);
// hhmmss[.f[f[f]]]: 1 with hour, minute, second and *nsec set, 0 on error.
int parse_time(ntpcal_date* jd, int32_t* nsec, nmea_data* data, int idx);
// Format 0 DDMMYY (the year as two digits), 1 DD,MM,YYYY: 1 with year,
// month and monthday set, 0 on error.
int parse_date(ntpcal_date* jd, nmea_data* data, int idx, int format);
// 1 with the week record set from the three fields, 0 on error.
int parse_weekdata(gps_weektm* wd, nmea_data* data, int weekidx, int secsidx, int leapidx);

// Keeps the text (at most 127 characters) as the clock's last time code.
void save_ltc(refclock_state* pp, const char* text, int length);
