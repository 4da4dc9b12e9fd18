// NMEA sentences: form and checksum, the field walk, and the time, date
// and week fields. Every number is read from digits only: a scanf
// conversion would also take signs and blanks ("+1+2+3" as 01:02:03).
#include "refclock/nmea_fields.h"

#include <algorithm>
#include <cstring>

#include "quor/globals.h"
#include "quor/msyslog.h"
#include "refclock/refclock_driver.h"

namespace {

constexpr int MAX_STAR_POSITION = 79; // characters after "$"
constexpr int MAX_WIPE_ENTRIES = 8;   // the terminator included
constexpr int MAX_WIPE_FIELD = 32;

bool is_upper(char c) {
    return c >= 'A' && c <= 'Z';
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// n decimal digits at p (all of them digits), else -1.
int digits(const char* p, int n) {
    int v = 0;
    for (int i = 0; i < n; ++i) {
        if (!is_digit(p[i])) return -1;
        v = v * 10 + (p[i] - '0');
    }
    return v;
}

// An unsigned decimal at the start of p, as "%u" would read it without a
// sign: at least one digit, read while they last; false when there is
// none or it exceeds limit.
bool read_unsigned(const char* p, uint32_t limit, uint32_t* out) {
    if (!is_digit(*p)) return false;
    uint64_t v = 0;
    for (; is_digit(*p); ++p) {
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        if (v > limit) return false;
    }
    *out = static_cast<uint32_t>(v);
    return true;
}

bool field_is_empty(const char* p) {
    return *p == '\0' || *p == ',' || *p == '*';
}

} // namespace

int field_init(nmea_data* data, char* line, int length) {
    length = std::max(length, 0);
    line[length] = '\0';
    data->base = line;
    data->cursor = line;
    data->length = length;
    data->index = 0;
    if (length == 0) return -1;
    if (line[0] != '$') return 0;
    data->base = data->cursor = line + 1;
    data->length = length - 1;

    // The name: an upper-case letter, then letters and digits, then a comma.
    const char* p = data->base;
    if (!is_upper(*p)) return 0;
    while (is_upper(*p) || is_digit(*p))
        ++p;
    if (*p != ',' || p - data->base < 5) return 0;

    unsigned sum = 0;
    for (p = data->base; *p != '\0' && *p != '*'; ++p)
        sum ^= static_cast<unsigned char>(*p);
    if (*p == '\0') return 1;
    // "*HH" ends the line, not too far out.
    if (p - line > MAX_STAR_POSITION || std::strlen(p) != 3) return 0;
    const int hi = hex_value(p[1]);
    const int lo = hex_value(p[2]);
    if (hi < 0 || lo < 0) return 0;
    return static_cast<unsigned>(hi * 16 + lo) == sum ? 2 : 0;
}

char* field_parse(nmea_data* data, int fn) {
    if (fn < data->index) {
        data->cursor = data->base;
        data->index = 0;
    }
    while (data->index < fn && *data->cursor != '\0') {
        if (*data->cursor++ == ',') ++data->index;
    }
    return data->cursor;
}

void field_wipe(nmea_data* data, std::initializer_list<int> fields) {
    int taken = 0;
    for (const int fn : fields) {
        if (++taken >= MAX_WIPE_ENTRIES) return; // no room left for the terminator
        if (fn < 0 || fn > MAX_WIPE_FIELD) continue;
        for (char* p = field_parse(data, fn); *p != '\0' && *p != ',' && *p != '*'; ++p)
            if (*p != '.') *p = '_';
    }
    // The checksum no longer matches what is left.
    if (data->length >= 3 && data->base[data->length - 3] == '*') {
        data->base[data->length - 2] = '_';
        data->base[data->length - 1] = '_';
    }
}

nmea_sentence nmea_identify(const nmea_data* data) {
    static constexpr const char* names[] = {"RMC,", "GGA,", "GLL,", "ZDA,", "ZDG,"};
    if (std::strncmp(data->base, "PGRMF,", 6) == 0) return NMEA_PGRMF;
    // field_init has seen a name of at least five characters: the talker
    // (two of them) and then the sentence's own.
    if (data->length < 6) return NMEA_UNKNOWN;
    for (int i = 0; i < NMEA_PGRMF; ++i)
        if (std::strncmp(data->base + 2, names[i], 4) == 0) return static_cast<nmea_sentence>(i);
    return NMEA_UNKNOWN;
}

uint8_t parse_qual(nmea_data* data, int idx, char tag, bool inverted) {
    const char* dp = field_parse(data, idx);
    if (field_is_empty(dp)) return LEAP_ALARM;
    return ((*dp == tag) != inverted) ? LEAP_NONE : LEAP_ALARM;
}

int parse_time(ntpcal_date* jd, int32_t* nsec, nmea_data* data, int idx) {
    const char* dp = field_parse(data, idx);
    const int h = digits(dp, 2);
    const int m = h < 0 ? -1 : digits(dp + 2, 2);
    const int s = m < 0 ? -1 : digits(dp + 4, 2);
    if (s < 0) {
        if (debug) mprintf("nmea: invalid time code: '%.6s'\n", dp);
        return 0;
    }
    if (h > 23 || m > 59 || s > 60) { // 60: a leap second
        if (debug) mprintf("nmea: invalid time spec %02u:%02u:%02u\n", h, m, s);
        return 0;
    }
    int32_t ns = 0;
    if (dp[6] == '.') {
        static constexpr int32_t scale[] = {0, 100000000, 10000000, 1000000};
        int n = 0;
        int32_t f = 0;
        for (const char* q = dp + 7; n < 3 && is_digit(*q); ++q, ++n)
            f = f * 10 + (*q - '0');
        ns = f * scale[n];
    }
    jd->hour = static_cast<uint8_t>(h);
    jd->minute = static_cast<uint8_t>(m);
    jd->second = static_cast<uint8_t>(s);
    *nsec = ns;
    return 1;
}

int parse_date(ntpcal_date* jd, nmea_data* data, int idx, int format) {
    const char* dp = field_parse(data, idx);
    int d = -1;
    int m = -1;
    int y = -1;
    switch (format) {
    case 0: // DDMMYY
        d = digits(dp, 2);
        m = d < 0 ? -1 : digits(dp + 2, 2);
        y = m < 0 ? -1 : digits(dp + 4, 2);
        if (y < 0) {
            if (debug) mprintf("nmea: invalid date code: '%.6s'\n", dp);
            return 0;
        }
        break;
    case 1: // DD,MM,YYYY
        d = digits(dp, 2);
        m = d < 0 || dp[2] != ',' ? -1 : digits(dp + 3, 2);
        y = m < 0 || dp[5] != ',' ? -1 : digits(dp + 6, 4);
        if (y < 0) {
            if (debug) mprintf("nmea: invalid date code: '%.10s'\n", dp);
            return 0;
        }
        break;
    default:
        if (debug) mprintf("nmea: invalid parse format: %d\n", format);
        return 0;
    }
    if (d < 1 || d > 31 || m < 1 || m > 12) {
        if (debug) mprintf("nmea: invalid date spec (YMD) %04u:%02u:%02u\n", y, m, d);
        return 0;
    }
    jd->year = static_cast<uint16_t>(y);
    jd->month = static_cast<uint8_t>(m);
    jd->monthday = static_cast<uint8_t>(d);
    return 1;
}

int parse_weekdata(gps_weektm* wd, nmea_data* data, int weekidx, int secsidx, int leapidx) {
    uint32_t week = 0;
    uint32_t secs = 0;
    uint32_t leap = 0;
    bool ok = read_unsigned(field_parse(data, weekidx), 1023, &week) &&
              read_unsigned(field_parse(data, secsidx), 604799, &secs);
    if (ok) {
        // The leap count is the one signed field.
        const char* lp = field_parse(data, leapidx);
        const bool negative = *lp == '-';
        ok = read_unsigned(lp + (negative ? 1 : 0), negative ? 32768 : 32767, &leap);
        if (ok) wd->leap = static_cast<int16_t>(negative ? -static_cast<int32_t>(leap) : leap);
    }
    if (!ok) {
        if (debug) mprintf("nmea: parse_weekdata: invalid weektime spec\n");
        return 0;
    }
    wd->week = static_cast<uint16_t>(week);
    wd->wsecs = secs;
    return 1;
}

void save_ltc(refclock_state* pp, const char* text, int length) {
    length = std::clamp(length, 0, BMAX - 1);
    std::memcpy(pp->a_lastcode, text, static_cast<std::size_t>(length));
    pp->a_lastcode[length] = '\0';
    pp->lencode = length;
}
