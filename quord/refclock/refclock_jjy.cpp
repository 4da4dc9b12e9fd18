// Type 40, the JJY receivers: Tristate JJY01, CDEX JST2000, Echo Keisokuki
// LT2000, Citizen TIC JJY200 and Tristate GPSclock01, the model chosen by
// the clock's mode. Each poll asks the receiver for the time (the Citizen
// talks unasked); each reply taken is Japan Standard Time, turned into UTC
// and handed on as a sample at once.
#include "refclock/refclock_jjy.h"

#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "ntp_io.h"
#include "ntp_peer.h"
#include "quor/globals.h"
#include "quor/msyslog.h"
#include "quor/ntp_calendar.h"
#include "quor/recvbuff.h"
#include "quor/textconv.h"
#include "refclock/refclock_drivers.h"
#include "refclock/refclock_filter.h"
#include "refclock/refclock_lines.h"

namespace {

// The precision is a power of two in seconds: -3 stands for 1/8 s.
constexpr int8_t JJY_PRECISION = -3;
constexpr const char JJY_DESCRIPTION[] = "JJY Receiver";

// How the port is opened for a model. The rows are indexed by model number, so row 0 only fills
// the gap; jjy_start refuses model 0 before it looks here.
struct model_line {
    unsigned speed;
    unsigned line_flags;
};
// By model, 1 to 5.
constexpr model_line model_lines[] = {
    {0, 0},
    {B9600, LINE_CLK},
    {B9600, LINE_RAW},
    {B9600, LINE_CLK},
    {B4800, LINE_CLK},
    {B38400, LINE_CLK},
};

// ---- the Tristate command sequences ----

enum class command_kind : char { end = 0, date, time, stim, stus, dcst };
// One step of an exchange: kind picks the test in judge, log_name goes into the clockstats line,
// command_text is sent as it stands. The end row must come last, because tristate_reply looks one
// row ahead to see whether the exchange is over.
struct jjy_command {
    command_kind kind;
    const char* log_name;
    std::string_view command_text;
};
// The date comes before the time on purpose: each reply overwrites last_rec, so the stamp left for
// the sample is that of the time reply.
constexpr jjy_command tristate_jjy01_command_sequence[] = {
    {command_kind::dcst, "dcst", "dcst\r\n"}, {command_kind::stus, "stus", "stus\r\n"},
    {command_kind::date, "date", "date\r\n"}, {command_kind::stim, "stim", "stim\r\n"},
    {command_kind::end, nullptr, {}},
};
constexpr jjy_command tristate_gpsclock01_command_sequence[] = {
    {command_kind::stus, "stus", "stus\r\n"},
    {command_kind::date, "date", "date\r\n"},
    {command_kind::time, "time", "time\r\n"},
    {command_kind::end, nullptr, {}},
};

// Null before jjy_begin has attached a unit and again after jjy_shutdown; jjy_poll and jjy_receive
// test for it.
jjy_unit* unit_of(peer* p) {
    return p->procptr != nullptr ? static_cast<jjy_unit*>(p->procptr->driver_unit) : nullptr;
}

// A command to the receiver; one not written whole is a fault, and the
// reply handling goes on.
void send_command(peer* p, std::string_view text) {
    // A failed write returns -1, which the signed comparison also tells apart from the full
    // length.
    if (write(p->procptr->io.fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        refclock_report(p, CEVNT_FAULT);
}

// The reply text the model reads: the gathered characters in raw-line
// mode, else the line.
std::string_view reply_text(const refclock_state* pp, const jjy_unit* up) {
    // Either way the result is a view into a live buffer, not a copy: it must be used before
    // keep_leftover moves raw_buf.
    if (up->line_flags == LINE_RAW) return {up->raw_buf, static_cast<std::size_t>(up->char_count)};
    return {pp->a_lastcode, static_cast<std::size_t>(pp->lencode)};
}

bool in_range(int v, int lo, int hi) {
    return v >= lo && v <= hi;
}
bool time_in_range(int hour, int minute, int second) {
    // Second 60 is let through for a leap second.
    return in_range(hour, 0, 23) && in_range(minute, 0, 59) && in_range(second, 0, 60);
}
bool date_in_range(int month, int day) {
    return in_range(month, 1, 12) && in_range(day, 1, 31);
}

// "%4d/%2d/%2d" in a line of `length` characters, year 2000 on.
bool tristate_date(jjy_unit* up, std::string_view line, std::size_t length) {
    int y = 0, m = 0, d = 0;
    // The length is the model's own: 10 is the bare date, 14 leaves four more characters, which
    // are not looked at.
    if (line.size() != length) return false;
    // sscanf needs a terminated string, which a view does not promise.
    const std::string text(line);
    if (std::sscanf(text.c_str(), "%4d/%2d/%2d", &y, &m, &d) != 3) return false;
    if (y < 2000 || !date_in_range(m, d)) return false;
    // Stored only after every test has passed, so a bad reply leaves the earlier date as it was.
    up->jst_year = y;
    up->jst_month = m;
    up->jst_day = d;
    return true;
}

// The outcome of one reply; the letter is what the log line shows. A skipped reply ends the
// exchange without a sample but does not set line_error.
enum class verdict : char { bad = 'X', skipped = 'S', good = 'O' };

// "%2d:%2d:%2d" in 8 characters; the first seconds of a day are skipped.
verdict tristate_time(jjy_unit* up, std::string_view line) {
    int h = 0, m = 0, s = 0;
    if (line.size() != 8) return verdict::bad;
    const std::string text(line);
    if (std::sscanf(text.c_str(), "%2d:%2d:%2d", &h, &m, &s) != 3) return verdict::bad;
    if (!time_in_range(h, m, s)) return verdict::bad;
    up->jst_hour = h;
    up->jst_minute = m;
    up->jst_second = s;
    up->jst_msec = 0;
    // The date was asked for first, so midnight may have passed between the two replies. A date
    // taken at 23:59:59 with a time of 00:00:00 would be a day off; this poll is given up instead.
    if (h == 0 && m == 0 && s <= 2) return verdict::skipped;
    return verdict::good;
}

// Decides whether a line is a proper answer to the command sent. Date and time replies also leave
// their values in the unit; the status replies are only checked.
verdict judge(jjy_unit* up, command_kind kind, std::string_view line, std::size_t date_length) {
    switch (kind) {
    case command_kind::date:
        return tristate_date(up, line, date_length) ? verdict::good : verdict::bad;
    case command_kind::time:
    case command_kind::stim:
        return tristate_time(up, line);
    case command_kind::stus:
        if (up->model == JJY_TRISTATE_GPSCLOCK01)
            return line.size() == 2 &&
                           (line == "*R" || line == "*G" || line == "*U" || line == "+U")
                       ? verdict::good
                       : verdict::bad;
        // Length and prefix together make an exact match: "adjusted" has 8 letters, "unadjusted"
        // 10.
        return (line.size() == 8 && line.starts_with("adjusted")) ||
                       (line.size() == 10 && line.starts_with("unadjusted"))
                   ? verdict::good
                   : verdict::bad;
    case command_kind::dcst:
        return (line.size() == 5 && line.starts_with("valid")) ||
                       (line.size() == 7 && line.starts_with("invalid"))
                   ? verdict::good
                   : verdict::bad;
    case command_kind::end:
        break;
    }
    return verdict::bad;
}

// Opens an exchange. With CLK_FLAG1 set it starts at row 0 and so includes the status commands;
// otherwise it starts at first_row, the date command. The replies then drive the rest through
// tristate_reply.
template <std::size_t N>
void tristate_start(peer* p, jjy_unit* up, const jjy_command (&seq)[N], int first_row) {
    up->command_row = (p->procptr->fudge_flags & CLK_FLAG1) != 0 ? 0 : first_row;
    send_command(p, seq[up->command_row].command_text);
}

// A reply to the command of row command_row: judged, logged, and the next
// command sent. Once the exchange is over (the time taken, a bad or a
// skipped reply) no command is outstanding and further lines are ignored.
template <std::size_t N>
int tristate_reply(peer* p, jjy_unit* up, const jjy_command (&seq)[N], std::size_t date_length,
                   std::string_view line) {
    const int row = up->command_row;
    // Row -1 means no command is outstanding, and the last index is the end row. For the JJY01's
    // five rows, only 0 to 3 await a reply.
    if (row < 0 || row >= static_cast<int>(N) - 1) return 0;
    const verdict v = judge(up, seq[row].kind, line, date_length);
    // From here on jjy_receive drops this poll's further lines, until jjy_poll clears the mark.
    if (v == verdict::bad) up->line_error = 1;

    char shown[64];
    printableString(shown, line);
    char log[128];
    std::snprintf(log, sizeof log, "%d: %s -> %c: %s", row + 1, seq[row].log_name,
                  static_cast<char>(v), shown);
    refclock_clockstats(p, log);

    // Cleared before the returns below, so each way out but the sending of another command leaves
    // nothing outstanding.
    up->command_row = -1;
    if (v != verdict::good) return 0;
    // Nothing follows, so this was the time reply: 1 tells jjy_receive to take the time.
    if (seq[row + 1].kind == command_kind::end) return 1;
    up->command_row = row + 1;
    send_command(p, seq[row + 1].command_text);
    return 0;
}

// ---- the models ----

void jjy_poll_tristate_jjy01(peer* p, jjy_unit* up) {
    tristate_start(p, up, tristate_jjy01_command_sequence, 2);
}
int jjy_receive_tristate_jjy01(peer* p, jjy_unit* up, std::string_view line) {
    return tristate_reply(p, up, tristate_jjy01_command_sequence, 14, line);
}

// The decoded local date and time of a reply, its year two digits.
void set_jst(jjy_unit* up, int yy, int month, int day, int hour, int minute, int second, int msec) {
    up->jst_year = 2000 + yy;
    up->jst_month = month;
    up->jst_day = day;
    up->jst_hour = hour;
    up->jst_minute = minute;
    up->jst_second = second;
    up->jst_msec = msec;
}

void jjy_poll_cdex_jst2000(peer* p, jjy_unit* /*up*/) {
    // The literal is split because a hex escape takes in all the hex digits that follow: "\x051"
    // would be read as one escape, not as octet 5 and the digit 1.
    send_command(p, "\x05"
                    "1J\x03");
}
// Takes J, six date digits, one digit passed over, six time digits and the tenths, 15 characters
// in all. "J24050611234567" gives 2024/05/06 12:34:56 and 700 ms. A bad reply also returns 1,
// since it ends the poll just as a good one does.
int jjy_receive_cdex_jst2000(peer* /*p*/, jjy_unit* up, std::string_view line) {
    int yy = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, tenths = 0;
    const std::string text(line);
    // The digit read by %*1d is not counted, hence 7 conversions. The range tests are still needed
    // after a match, because %2d accepts a sign, as in "-5".
    if (up->linecount != 1 || line.size() != 15 ||
        std::sscanf(text.c_str(), "J%2d%2d%2d%*1d%2d%2d%2d%1d", &yy, &mo, &d, &h, &mi, &s,
                    &tenths) != 7 ||
        !date_in_range(mo, d) || !time_in_range(h, mi, s) || !in_range(yy, 0, 99) ||
        !in_range(tenths, 0, 9)) {
        up->line_error = 1;
        return 1;
    }
    set_jst(up, yy, mo, d, h, mi, s, tenths * 100);
    return 1;
}

void jjy_poll_echokeisokuki_lt2000(peer* p, jjy_unit* up) {
    send_command(p, up->lt2000_mode == 1 ? "T" : "C");
}
int jjy_receive_echokeisokuki_lt2000(peer* p, jjy_unit* up, std::string_view line) {
    // A second line within one poll sends "#" again and sets line_error, so that any more lines
    // are dropped before they get here.
    if (up->linecount != 1) {
        send_command(p, "#");
        up->line_error = 1;
        return 1;
    }
    const bool one_shot = up->lt2000_mode == 1;
    // Both forms begin with the same 13 digits of date and time; the one-shot form adds two check
    // characters.
    if (line.size() != (one_shot ? 15u : 17u)) {
        if (one_shot) send_command(p, "#");
        up->line_error = 1;
        return 1;
    }
    if (one_shot) {
        // The check is the exclusive or of the first 13 characters, sent as two half-octets, each
        // added to 0x30. For "2405061123456" the sum is 0x33, so "33" must follow. A half above 9
        // gives a character from ':' to '?', not a letter.
        unsigned sum = 0;
        for (std::size_t i = 0; i <= 12; ++i)
            sum ^= static_cast<unsigned char>(line[i]);
        if (static_cast<unsigned char>(line[13]) != 0x30 + ((sum >> 4) & 0xF) ||
            static_cast<unsigned char>(line[14]) != 0x30 + (sum & 0xF)) {
            up->line_error = 1;
            return 1;
        }
    }
    int yy = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    const std::string text(line);
    if (std::sscanf(text.c_str(), "%2d%2d%2d%*1d%2d%2d%2d", &yy, &mo, &d, &h, &mi, &s) != 6 ||
        !date_in_range(mo, d) || !time_in_range(h, mi, s) || !in_range(yy, 0, 99)) {
        up->line_error = 1;
        return 1;
    }
    set_jst(up, yy, mo, d, h, mi, s, 0);
    if (!one_shot) {
        // The line is taken as half a second before the second it shows: the 500 ms are set here,
        // and take_time lowers the second by one.
        up->jst_msec = 500;
        send_command(p, "#");
    }
    return 1;
}

// Nothing to send: jjy_poll has already set poll_pending, which lets the next line through below.
void jjy_poll_citizentic_jjy200(peer* /*p*/, jjy_unit* /*up*/) {}
int jjy_receive_citizentic_jjy200(peer* /*p*/, jjy_unit* up, std::string_view line) {
    // The receiver goes on talking between polls. Only the first line after a poll is used;
    // jjy_receive then clears poll_pending and the rest end here.
    if (up->poll_pending == 0) return 0;
    char marker = 0;
    // Two characters from %2s and the terminator.
    char status[3] = {};
    int yy = 0, mo = 0, d = 0, wd = 0, h = 0, mi = 0, s = 0;
    const std::string text(line);
    // A good line looks like "'OK 24/05/06 1 12:34:56": 23 characters and nine conversions.
    if (up->linecount != 1 || line.size() != 23 ||
        std::sscanf(text.c_str(), "%c%2s %2d/%2d/%2d %1d %2d:%2d:%2d", &marker, status, &yy, &mo,
                    &d, &wd, &h, &mi, &s) != 9 ||
        marker != '\'' || std::strcmp(status, "OK") != 0 || !date_in_range(mo, d) ||
        !in_range(wd, 0, 6) || !time_in_range(h, mi, s) || !in_range(yy, 0, 99)) {
        up->line_error = 1;
        return 1;
    }
    set_jst(up, yy, mo, d, h, mi, s, 0);
    return 1;
}

// Tells the sentences the receiver sends on its own from answers to commands.
bool nmea_sentence(std::string_view line) {
    return line.size() > 5 && (line.starts_with("$GP") || line.starts_with("$PFEC"));
}
void jjy_poll_tristate_gpsclock01(peer* p, jjy_unit* up) {
    tristate_start(p, up, tristate_gpsclock01_command_sequence, 1);
}
// Sentences and bare prompts return 0 without touching command_row, so the reply still awaited can
// come later. A prompt stuck to a reply is cut off first: "$Cmd>*R" is judged as "*R".
int jjy_receive_tristate_gpsclock01(peer* p, jjy_unit* up, std::string_view line) {
    if (nmea_sentence(line) || line == "$Cmd>") return 0;
    if (line.size() > 5 && line.starts_with("$Cmd>")) {
        line.remove_prefix(5);
        if (nmea_sentence(line)) return 0;
    }
    return tristate_reply(p, up, tristate_gpsclock01_command_sequence, 10, line);
}

// What sets a model apart. receive returns 1 when the poll's exchange is over, with line_error
// telling good from bad, and 0 while more is to come or the line does not matter.
struct model_functions {
    void (*poll)(peer*, jjy_unit*);
    int (*receive)(peer*, jjy_unit*, std::string_view);
};
constexpr model_functions models[] = {
    {nullptr, nullptr},
    {jjy_poll_tristate_jjy01, jjy_receive_tristate_jjy01},
    {jjy_poll_cdex_jst2000, jjy_receive_cdex_jst2000},
    {jjy_poll_echokeisokuki_lt2000, jjy_receive_echokeisokuki_lt2000},
    {jjy_poll_citizentic_jjy200, jjy_receive_citizentic_jjy200},
    {jjy_poll_tristate_gpsclock01, jjy_receive_tristate_gpsclock01},
};
// One model number indexes both tables, so a model added to one must be added to the other.
static_assert(std::size(models) == std::size(model_lines));

const model_functions* functions_of(const jjy_unit* up) {
    // Null for model 0 or one past the table; the callers check.
    return up->model >= 1 && up->model < std::size(models) ? &models[up->model] : nullptr;
}

// ---- the common part ----

bool is_control(char c) {
    // The cast gives the same answer whether plain char is signed or not: 0x80 becomes -128 and so
    // lies below 0x20.
    return static_cast<signed char>(c) < 0x20; // octets 0x80 and above count too
}

// Raw-line mode: the new characters gathered; false while the reply is
// not complete.
bool gather_raw(jjy_unit* up, std::string_view piece) {
    if (piece.empty() && up->char_count == 0) return false;
    for (char c : piece) {
        // Characters past the limit are dropped, which keeps the terminator written below at index
        // JJY_RAW_CHARS at the latest.
        if (up->char_count >= JJY_RAW_CHARS) break;
        up->raw_buf[up->char_count++] = c;
    }
    // Control octets ahead of the text would count towards the expected length, so they are
    // removed first.
    int lead = 0;
    while (lead < up->char_count && is_control(up->raw_buf[lead]))
        ++lead;
    if (lead > 0) {
        std::memmove(up->raw_buf, up->raw_buf + lead,
                     static_cast<std::size_t>(up->char_count - lead));
        up->char_count -= lead;
    }
    bool control = false;
    for (int i = 0; i < up->char_count; ++i)
        control = control || is_control(up->raw_buf[i]);
    // The reply is still incomplete only if new characters came, a reply is still expected, no
    // control octet follows the text and the length is short. For the JST2000, 6 characters wait
    // and 9 more make the 15. An empty read ends the wait with whatever has been gathered.
    if (!piece.empty() && up->linecount < up->lines_expected &&
        up->linecount < static_cast<int>(std::size(up->chars_expected)) && !control &&
        up->char_count < up->chars_expected[up->linecount])
        return false;
    up->raw_buf[up->char_count] = '\0';
    return true;
}

// What is left after the reply moves forward for the next one.
void keep_leftover(jjy_unit* up) {
    // jjy_receive has already counted this reply, so its expected length is one index lower.
    const int i = up->linecount - 1;
    if (up->linecount <= up->lines_expected &&
        i < static_cast<int>(std::size(up->chars_expected)) &&
        up->char_count > up->chars_expected[i]) {
        const int taken = up->chars_expected[i];
        // With 15 expected and 17 gathered, the last two move to the front. The two areas may
        // overlap, hence memmove.
        std::memmove(up->raw_buf, up->raw_buf + taken,
                     static_cast<std::size_t>(up->char_count - taken));
        up->char_count -= taken;
        up->raw_buf[up->char_count] = '\0';
    } else {
        up->char_count = 0;
    }
}

void bad_reply(peer* p, std::string_view text) {
    refclock_report(p, CEVNT_BADREPLY);
    char line[64];
    // The precision is needed because the view need not be terminated. snprintf returns the length
    // the whole text would have had, so a long reply is cut at 63 characters and gets no closing
    // bracket.
    int n = std::snprintf(line, sizeof line, "BAD REPLY [%.*s", static_cast<int>(text.size()),
                          text.data());
    if (n < 0) return;
    if (n < 62) std::strcat(line, "]");
    refclock_clockstats(p, line);
}

// The day before, across the year's start.
void day_back(refclock_state* pp) {
    // Day 1 of 2025 becomes day 366 of 2024: the year is lowered first, so that ymd2yd counts the
    // days of the right one.
    if (--pp->day < 1) {
        --pp->year;
        pp->day = ymd2yd(pp->year, 12, 31);
    }
}

// Turns the unit's Japan time into the UTC fields of the clock. The jst_ fields are left alone, as
// the log lines below still print them.
void take_time(peer* p, jjy_unit* up) {
    refclock_state* pp = p->procptr;
    pp->year = up->jst_year;
    pp->day = ymd2yd(up->jst_year, up->jst_month, up->jst_day);
    pp->hour = up->jst_hour;
    pp->minute = up->jst_minute;
    pp->second = up->jst_second;
    // Milliseconds to nanoseconds; even 999 ms stays within 32 bits.
    pp->nsec = up->jst_msec * 1000000;
    // The LT2000's continuous time names the half second before the
    // second it shows.
    if (up->model == JJY_ECHOKEISOKUKI_LT2000 && up->lt2000_mode == 2 && --pp->second < 0) {
        pp->second = 59;
        if (--pp->minute < 0) {
            pp->minute = 59;
            if (--pp->hour < 0) {
                pp->hour = 23;
                day_back(pp);
            }
        }
    }
    // Japan is nine hours ahead of UTC and has no summer time. 08:30 on 1 January 2025 gives -1,
    // so 23:30 on day 366 of 2024.
    pp->hour -= 9;
    if (pp->hour < 0) {
        pp->hour += 24;
        day_back(pp);
    }
    if (debug > 0)
        mprintf("jjy_receive: JST %04d/%02d/%02d %02d:%02d:%02d.%1d -> UTC %04d/%03d "
                "%02d:%02d:%02d.%1d\n",
                up->jst_year, up->jst_month, up->jst_day, up->jst_hour, up->jst_minute,
                up->jst_second, up->jst_msec / 100, pp->year, pp->day, pp->hour, pp->minute,
                pp->second, static_cast<int>(pp->nsec / 100000000));
    char line[64];
    std::snprintf(line, sizeof line, "%04d/%02d/%02d %02d:%02d:%02d.%1d JST", up->jst_year,
                  up->jst_month, up->jst_day, up->jst_hour, up->jst_minute, up->jst_second,
                  up->jst_msec / 100);
    refclock_clockstats(p, line);
    // A time that is refused is reported and goes no further: refclock_receive is not called for
    // it.
    if (!refclock_process(pp)) {
        refclock_report(p, CEVNT_BADTIME);
        return;
    }
    pp->last_ref = pp->last_rec;
    refclock_receive(p);
}

int jjy_start(int unit, peer* p) {
    char device[20];
    std::snprintf(device, sizeof device, "/dev/jjy%d", unit);
    if (debug > 0) mprintf("jjy_start: %s mode %u dev %s\n", socktoa(&p->srcadr), p->ttl, device);
    char line[64];
    std::snprintf(line, sizeof line, "*Initialze*  %s  mode=%u", device, p->ttl);
    refclock_clockstats(p, line);
    // Settled before the device is opened, as the model number picks the speed and line mode.
    const uint8_t model = jjy_model_of(p->ttl);
    if (model == 0) {
        msyslog(LOG_ERR, "JJY receiver [ %s mode %u ] : Unsupported mode", socktoa(&p->srcadr),
                p->ttl);
        return 0;
    }
    const int fd = refclock_open(device, model_lines[model].speed, model_lines[model].line_flags);
    // Descriptor 0 counts as a failure too.
    if (fd <= 0) return 0;
    if (!refclock_add_line(p, fd, jjy_receive)) return 0;
    // The unit is made last, so the failures above have no unit to free.
    jjy_begin(p, model);
    return 1;
}

void jjy_shutdown(int /*unit*/, peer* p) {
    refclock_state* pp = p->procptr;
    // Input is stopped before the unit its receive function uses is deleted; the null pointer then
    // makes unit_of report no unit.
    if (pp->io.fd != -1) io_closeclock(&pp->io);
    delete unit_of(p);
    pp->driver_unit = nullptr;
}

void jjy_poll(int /*unit*/, peer* p) {
    jjy_unit* up = unit_of(p);
    if (up == nullptr) return;
    refclock_state* pp = p->procptr;
    // Must come before linecount is cleared: 0 here means that no reply was counted since the last
    // poll. The first poll has none before it to judge.
    if (pp->polls > 0 && up->linecount == 0) refclock_report(p, CEVNT_TIMEOUT);
    if (debug > 0) mprintf("jjy_poll: polls=%u\n", pp->polls);
    ++pp->polls;
    up->poll_pending = 1;
    up->linecount = 0;
    up->line_error = 0;
    up->char_count = 0;
    // All the state of the last exchange is cleared before the model's poll function runs, because
    // that function may send a command and set command_row anew.
    up->command_row = -1;
    if (const model_functions* f = functions_of(up)) f->poll(p, up);
}

} // namespace

// Mode 0 chooses the Tristate JJY01, the modes up to the GPSclock01 are model numbers as they
// stand, and anything higher gives 0, unsupported.
uint8_t jjy_model_of(uint32_t mode) {
    if (mode == 0) return JJY_TRISTATE_JJY01;
    return mode <= JJY_TRISTATE_GPSCLOCK01 ? static_cast<uint8_t>(mode) : 0;
}

// Makes the unit and attaches it to the clock without touching the device. The clock's driver_unit
// owns it until jjy_shutdown deletes it.
jjy_unit* jjy_begin(peer* p, uint8_t model) {
    refclock_state* pp = p->procptr;
    auto* up = new jjy_unit{};
    up->model = model;
    up->line_flags = model < std::size(model_lines) ? model_lines[model].line_flags : LINE_CLK;
    switch (model) {
    case JJY_TRISTATE_JJY01:
        up->version = 100;
        break;
    case JJY_CDEX_JST2000:
        up->lines_expected = 1;
        // The expected lengths are read by gather_raw and keep_leftover, so they matter in
        // raw-line mode; this is the model whose row asks for it.
        up->chars_expected[0] = 15;
        break;
    case JJY_ECHOKEISOKUKI_LT2000:
        // Mode 2 is the continuous form, asked for with "C"; its lines have the 17 characters set
        // below.
        up->lt2000_mode = 2;
        up->lines_expected = 1;
        up->chars_expected[0] = 17;
        break;
    case JJY_CITIZENTIC_JJY200:
        up->lines_expected = 1;
        up->chars_expected[0] = 23;
        break;
    default:
        break;
    }
    pp->driver_unit = up;
    p->precision = JJY_PRECISION;
    pp->description = JJY_DESCRIPTION;
    pp->refid = refclock_refid("JJY");
    return up;
}

void jjy_receive(recvbuf* rb) {
    peer* p = rb->recv_peer;
    jjy_unit* up = p != nullptr ? unit_of(p) : nullptr;
    if (up == nullptr) return;
    refclock_state* pp = p->procptr;
    lfp stamp{};
    const int n = refclock_gtlin(rb, pp->a_lastcode, &stamp);
    pp->lencode = n > 0 ? n : 0;
    if (n > 0) pp->a_lastcode[n] = '\0';
    const bool raw = up->line_flags == LINE_RAW;
    if (raw) {
        // In raw mode even an empty read is passed on, as it can complete a reply. Until one is
        // complete nothing is counted or stamped.
        if (!gather_raw(up, {pp->a_lastcode, static_cast<std::size_t>(pp->lencode)})) return;
    } else if (n <= 0) {
        return;
    }
    const std::string_view text = reply_text(pp, up);
    if (debug > 0) {
        char shown[64];
        printableString(shown, text);
        mprintf("jjy_receive: [%s]\n", shown);
    }
    // Set for every reply, so the one that ends the exchange leaves its stamp for take_time; in
    // raw mode it is the stamp of the piece that completed the reply.
    pp->last_rec = stamp;
    // Counted before the model sees it: the receive functions test for 1 as the first line of a
    // poll.
    ++up->linecount;
    // After an error the rest of the poll's lines are dropped but still counted, so the next poll
    // does not take them for silence.
    if (up->line_error != 0) {
        if (raw) up->char_count = 0;
        return;
    }
    const model_functions* f = functions_of(up);
    const int done = f != nullptr ? f->receive(p, up, text) : 0;
    // The bad-reply line shows the reply as it came, before leftovers move.
    char reply[JJY_RAW_CHARS + 1];
    const std::size_t reply_len = std::min(text.size(), sizeof reply - 1);
    // text may point into raw_buf, which keep_leftover is about to shift, so the characters are
    // copied out first.
    std::memcpy(reply, text.data(), reply_len);
    if (raw) keep_leftover(up);
    if (done == 0) return;
    up->poll_pending = 0;
    if (up->line_error != 0) {
        bad_reply(p, {reply, reply_len});
        return;
    }
    take_time(p, up);
}

// Writes text with control octets as names and octets from 0x7F up in hex: "A" and a carriage
// return become "A<CR>". It stops before the first item that does not fit, so no name is cut in
// half, and out is terminated unless it is empty.
void printableString(std::span<char> out, std::string_view text) {
    static constexpr const char* control_names[32] = {
        "<NUL>", "<SOH>", "<STX>", "<ETX>", "<EOT>", "<ENQ>", "<ACK>", "<BEL>",
        "<BS>",  "<HT>",  "<LF>",  "<VT>",  "<FF>",  "<CR>",  "<SO>",  "<SI>",
        "<DLE>", "<DC1>", "<DC2>", "<DC3>", "<DC4>", "<NAK>", "<SYN>", "<ETB>",
        "<CAN>", "<EM>",  "<SUB>", "<ESC>", "<FS>",  "<GS>",  "<RS>",  "<US>"};
    const std::size_t size = out.size();
    if (size == 0) return;
    std::size_t pos = 0;
    for (char ch : text) {
        if (pos >= size) break;
        const auto c = static_cast<unsigned char>(ch);
        const std::size_t room = size - pos;
        if (c >= 0x20 && c < 0x7F) {
            if (room < 2) break;
            out[pos++] = ch;
        } else if (c < 0x20) {
            const std::string_view name = control_names[c];
            // Leaves room for the terminator and one octet to spare; the 7 below is the same
            // margin for a five-character hex form.
            if (room < name.size() + 2) break;
            std::memcpy(&out[pos], name.data(), name.size());
            pos += name.size();
        } else {
            if (room < 7) break;
            char hex[8];
            // Five characters each time, "<x7F>" to "<xFF>", since these values all have two hex
            // digits.
            std::snprintf(hex, sizeof hex, "<x%X>", c);
            std::memcpy(&out[pos], hex, 5);
            pos += 5;
        }
    }
    out[std::min(pos, size - 1)] = '\0';
}

// The receive function has no slot here: jjy_start hands it to refclock_add_line with the
// descriptor.
const refclock_driver refclock_jjy{jjy_start, jjy_shutdown, jjy_poll, nullptr,
                                   nullptr,   nullptr,      nullptr};
