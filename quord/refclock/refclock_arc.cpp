// Type 27, Arcron radio clocks.
#include "refclock/refclock_arc.h"

#include <fcntl.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "ntp_peer.h"
#include "quor/globals.h"
#include "quor/log_limit.h"
#include "quor/msyslog.h"
#include "quor/ntp_calendar.h"
#include "quor/recvbuff.h"
#include "quor/systime.h"
#include "refclock/clock_input.h"
#include "refclock/refclock_drivers.h"
#include "refclock/refclock_filter.h"
#include "refclock/refclock_lines.h"

namespace {

// Sends commands to an Arcron radio clock one character at a time and turns its replies into time
// samples. A poll puts a request in the unit's queue and arc_action drains it. Input enters at
// arc_receive, is gathered in a_lastcode by take_chunk and, by its first letter, goes to
// quality_reply or time_reply. The measured quality decides in later polls whether time is asked
// for at all. arc_begin must attach the unit record first; polls and input without one are
// ignored.
constexpr const char ARC_VERSION[] = "V1.3 2003/02/21";
constexpr const char ARC_DESCRIPTION[] = "ARCRON MSF/DCF/WWVB Receiver";
// Precisions are powers of two in seconds: -4 is 62.5 ms, -5 about 31 ms.
constexpr int ARC_PRECISION = -4;
constexpr int ARC_FINE_PRECISION = -5; // flag3
// One less than the size of cmd_queue, whose fifth byte stays NUL. Four places hold exactly a
// resync command and a time request, two characters each.
constexpr int ARC_QUEUE = 4;
constexpr int ARC_MIN_QUALITY = 3;
constexpr int ARC_GOOD_SIGNAL = 3;
constexpr uint32_t ARC_RESYNC_SPREAD = 1009; // resync of unit u at 500 + (u x 67 mod 1009) s
constexpr uint32_t ARC_RESYNC_FIRST = 500;
constexpr uint32_t ARC_RESYNC_INTERVAL = 3420;
constexpr uint32_t ARC_RESYNC_RETRY = 1620; // after poor quality
constexpr int ARC_QUEUE_SECONDS = 2;

// Position of the last character of a chunk in the reply to its
// correction: 35 ms for the first, then one 11-bit character at 300 baud.
constexpr uint32_t charoffsets[17] = {0,          150323855,  307805989,  465288124,  622770258,
                                      780252392,  937734526,  1095216660, 1252698794, 1410180929,
                                      1567663063, 1725145197, 1882627331, 2040109465, 2197591600,
                                      2355073734, 2512555868};
// Days before each month in a common year; time_reply adds the leap day itself.
constexpr int moff[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

struct mode_row {
    const char* refid;
};
// Indexed by the association's ttl, which serves as the mode number 0 to 3.
constexpr mode_row modes[] = {{"MSFa"}, {"MSF"}, {"DCF"}, {"WWVB"}};

// All of these follow from what the device sends.
log_limit overrun_lines{"ARCRON: send-buffer overrun"};
log_limit write_lines{"ARCRON: write to fd failed"};
log_limit battery_lines{"ARCRON: battery low"};
log_limit fixme_lines{"ARCRON: fix me!"};
log_limit acquired_lines{"ARCRON: signal acquired"};
log_limit lost_lines{"ARCRON: signal lost"};

arc_unit* unit_of(const peer* p) {
    return static_cast<arc_unit*>(p->procptr->driver_unit);
}

// Replaces arc_action at shutdown, so a timer that still comes due does not touch the deleted
// unit.
void nothing(peer*) {}

bool digit(char c) {
    return c >= '0' && c <= '9';
}

// Two decimal digits at s, -1 when either is not one.
int get2(const char* s) {
    return digit(s[0]) && digit(s[1]) ? (s[0] - '0') * 10 + (s[1] - '0') : -1;
}
int get1(const char* s) {
    return digit(s[0]) ? s[0] - '0' : -1;
}

bool leap_year(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}
// m must be 1 to 12, since it indexes the table; time_reply checks the month before it calls this.
int month_days(int y, int m) {
    constexpr int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap_year(y) ? 29 : days[m - 1];
}

// When the queue lacks two free places the request is given up with a fault and the poll is not
// counted.
void request_time(arc_unit* up, peer* p) {
    refclock_state* pp = p->procptr;
    if (!arc_send_slow(up, "o\r")) {
        pp->lencode = 0;
        refclock_report(p, CEVNT_FAULT);
        return;
    }
    ++pp->polls;
}

// Dropping the gathered text keeps a rejected reply from becoming the start of the next one.
void bad(peer* p, int code) {
    p->procptr->lencode = 0;
    refclock_report(p, code);
}

// A quality reply: false while it waits for characters or is not valid.
void quality_reply(peer* p, arc_unit* up) {
    refclock_state* pp = p->procptr;
    // A short reply stays in a_lastcode, so the next chunk continues it.
    if (pp->lencode < 3) return;
    const int r = pp->a_lastcode[1] & 0x7f;
    const int q = pp->a_lastcode[2] & 0x7f;
    if ((r >> 4) != 3 || (q >> 4) != 3 || (q & 0xf) > 5) return;
    // A first digit of '3' adds the second digit to the running average; another digit ends the
    // resync if one is in progress.
    if (r == '3') {
        if (up->quality_stamp < current_time) {
            lfp now{};
            get_systime(&now);
            ntpcal_date jt{};
            caljulian(now.seconds, &jt);
            // The average lasts until 5 s into the next minute: at second 20 the stamp is 45 s
            // ahead, 40 s to the minute and 5 more.
            up->quality_stamp = static_cast<uint32_t>(current_time + 65 - jt.second);
            up->quality_sum = 0;
            up->quality_polls = 0;
        }
        up->quality_sum += q & 0xf;
        ++up->quality_polls;
        // Integer division rounds down: readings 4 and 5 give 9 / 2 = 4.
        up->quality_average = up->quality_sum / up->quality_polls;
    } else if (up->resyncing) {
        // No quality heard since the resync began: unknown, not poor.
        up->quality = up->quality_polls > 0 ? up->quality_average : -1;
        const char* verdict = up->quality < 0                 ? "UNKNOWN, will use clock anyway"
                              : up->quality < ARC_MIN_QUALITY ? "TOO POOR, will not use clock"
                                                              : "OK, will use clock";
        // Once a resync: the resync gates it.
        msyslog(LOG_NOTICE, "ARCRON: sync finished, signal quality %d: %s", up->quality, verdict);
        up->resyncing = 0;
        up->quality_average = up->quality_sum = up->quality_polls = 0;
        // An unknown quality, -1, passes this test too: the clock stays in use, but the next
        // resync is still set 1620 s from now.
        if (up->quality < ARC_MIN_QUALITY)
            up->next_resync = static_cast<uint32_t>(current_time + ARC_RESYNC_RETRY);
    }
    pp->lencode = 0;
}

// Local clock time to UTC by the host's rules; false when it cannot be.
bool local_to_utc(int mode, int status, refclock_state* pp, int year, int month, int mday) {
    tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = mday;
    t.tm_hour = pp->hour;
    t.tm_min = pp->minute;
    t.tm_sec = pp->second;
    // Mode 3 carries a two-bit daylight state. On the changing days -1 leaves it to mktime to
    // decide from the host's time zone.
    if (mode == 3) {
        constexpr int dst[4] = {0, -1, -1, 1}; // standard, changing, changing, daylight
        t.tm_isdst = dst[status & 3];
    } else {
        t.tm_isdst = (status & 0x02) != 0;
    }
    const time_t secs = mktime(&t);
    tm u{};
    if (secs == static_cast<time_t>(-1) || gmtime_r(&secs, &u) == nullptr) return false;
    // The fields in pp are overwritten after both conversions have succeeded. tm_yday counts from
    // 0, the driver's day from 1.
    pp->year = u.tm_year + 1900;
    pp->day = u.tm_yday + 1;
    pp->hour = u.tm_hour;
    pp->minute = u.tm_min;
    pp->second = u.tm_sec;
    return true;
}

// A whole time reply in a_lastcode.
void time_reply(peer* p, arc_unit* up) {
    refclock_state* pp = p->procptr;
    if (lfp_is_zero(up->reply_stamp)) return bad(p, CEVNT_BADREPLY);
    const char* s = pp->a_lastcode;
    // The quality is appended as a 17th character for the clockstats line. Measured values are 0
    // to 5, so '6' can stand for unknown.
    pp->a_lastcode[ARC_REPLY_LEN] = static_cast<char>(up->quality < 0 ? '6' : '0' + up->quality);
    pp->a_lastcode[ARC_REPLY_LEN + 1] = '\0';
    pp->nsec = 0;
    // The reply is 'o', hhmmss, a weekday digit, ddmmyy, then the status and flags octets: 1 + 6 +
    // 1 + 6 + 2 = 16 characters. A field that is not digits comes back as -1 and fails the range
    // checks below.
    pp->hour = get2(s + 1);
    pp->minute = get2(s + 3);
    pp->second = get2(s + 5);
    const int wday = get1(s + 7);
    const int mday = get2(s + 8);
    const int month = get2(s + 10);
    int year = get2(s + 12);
    const int status = s[14];
    const int flags = s[15];
    const int mode = static_cast<int>(p->ttl);
    if (pp->hour < 0 || pp->hour > 23 || pp->minute < 0 || pp->minute > 59 || pp->second < 0 ||
        pp->second > 60 || wday < 1 || wday > 7 || mday < 1 || mday > 31 || month < 1 ||
        month > 12 || year < 0)
        return bad(p, CEVNT_BADREPLY);
    // In mode 0 exactly one of the bits 0x02 and 0x04 must be set; neither or both rejects the
    // reply.
    if (mode == 0 && ((status & 0x02) != 0) == ((status & 0x04) != 0))
        return bad(p, CEVNT_BADREPLY);
    if (flags & 0x08) msyslog_limited(battery_lines, LOG_NOTICE, "ARCRON: battery low");
    // Two-digit years pivot at 98: 98 gives 1998, 03 gives 2003 and 97 gives 2097.
    if (year < 98) year += 100;
    year += 1900;
    if (year >= 2096)
        msyslog_limited(
            fixme_lines, LOG_NOTICE,
            "ARCRON: fix me!  EITHER YOUR DATE IS BADLY WRONG or else I will break soon!");
    // A day the month does not have is not a date.
    if (mday > month_days(year, month)) return bad(p, CEVNT_BADREPLY);
    pp->year = year;

    pp->leap = LEAP_NONE;
    const int signal = flags & 7;
    // Logged on a change alone. A fresh unit starts at 0, so a first reply with good signal logs
    // an acquisition.
    if (signal != up->signal_status) {
        if (signal == ARC_GOOD_SIGNAL)
            msyslog_limited(acquired_lines, LOG_NOTICE, "ARCRON: signal acquired");
        else
            msyslog_limited(lost_lines, LOG_NOTICE, "ARCRON: signal lost");
    }
    up->signal_status = signal;
    // No time without good reception, however long it lasts.
    if (signal != ARC_GOOD_SIGNAL) {
        pp->leap = LEAP_ALARM;
        return bad(p, CEVNT_FAULT);
    }

    if (mode == 0) {
        // 1 March 2004 gives 59 + 1 + 1 = 61. In summer time, 00:30 on 1 July 2003 is day 182 and
        // becomes 23:30 on day 181.
        pp->day = moff[month - 1] + mday + (month > 2 && leap_year(year) ? 1 : 0);
        if (status & 0x02) { // summer time: an hour back, perhaps into yesterday
            if (--pp->hour < 0) {
                pp->hour = 23;
                if (--pp->day < 1) {
                    --pp->year;
                    pp->day = leap_year(pp->year) ? 366 : 365;
                }
            }
        }
    } else if (pp->fudge_flags & CLK_FLAG1) {
        if (!local_to_utc(mode, status, pp, year, month, mday)) return bad(p, CEVNT_FAULT);
    } else {
        // Without flag1 the clock's own time is taken as UTC, unshifted.
        pp->day = ymd2yd(year, month, mday);
    }

    // Flag3 asks for the finer figure, but an unknown quality normally holds it back. With flag2
    // in modes 1 to 3 it is granted anyway, because arc_poll then sends no resync that could
    // measure the quality.
    const bool fine = pp->fudge_flags & CLK_FLAG3;
    if (mode >= 1 && (pp->fudge_flags & CLK_FLAG2))
        p->precision = fine ? ARC_FINE_PRECISION : ARC_PRECISION;
    else if (up->quality < 0)
        p->precision = ARC_PRECISION;
    else
        p->precision = fine ? ARC_FINE_PRECISION : ARC_PRECISION;

    const uint32_t f = pp->fudge_flags;
    if (f != up->saved_flags) {
        msyslog(LOG_NOTICE, "ARCRON: flags enabled: %c%c%c%c", (f & CLK_FLAG1) ? '1' : '.',
                (f & CLK_FLAG2) ? '2' : '.', (f & CLK_FLAG3) ? '3' : '.',
                (f & CLK_FLAG4) ? '4' : '.');
        up->saved_flags = f;
    }

    pp->last_rec = up->reply_stamp;
    if (!refclock_process(pp)) return bad(p, CEVNT_BADTIME);
    refclock_clockstats(p, pp->a_lastcode);
    // The sample is handed on as soon as the reply is accepted, not at the next poll.
    refclock_receive(p);
}

// One chunk of a reply, at most one carriage return that ends a whole
// time reply inside it.
void take_chunk(peer* p, arc_unit* up, const uint8_t* data, int n, lfp when) {
    refclock_state* pp = p->procptr;
    // Keeps the index within the reply before it is used for storing and for the character
    // offsets.
    pp->lencode = std::clamp(pp->lencode, 0, ARC_REPLY_LEN);
    // An 'o' that starts the text starts a new reply, cleared before this
    // chunk stamps it.
    bool is_reply = pp->lencode > 0 && pp->a_lastcode[0] == 'o';
    if (pp->lencode == 0) {
        for (int i = 0; i < n; ++i) {
            const char c = static_cast<char>(data[i] & 0x7f);
            if (c == '\r' || c == 'h') continue;
            if (c == 'o') {
                // Without this the earlier stamp of the previous reply would win the comparison
                // below.
                up->reply_stamp = lfp{0, 0};
                is_reply = true;
            }
            break;
        }
    }
    // Counts the chunk's raw characters: with 'o' stored and 8 more arriving, last is 1 + 8 - 1 =
    // 8 and the correction is about 292 ms.
    const int last = pp->lencode + n - 1;
    if (is_reply && !(pp->lencode == 1 && data[0] == '\r') && last >= 1) {
        // The offset table ends at index 16, the place of the carriage return after 16 characters.
        if (last > ARC_REPLY_LEN) return bad(p, CEVNT_BADREPLY);
        lfp corrected = when;
        lfp_sub(corrected, lfp{0, charoffsets[last]});
        // The earliest corrected time is kept, since a late delivery can only make a chunk's
        // estimate later.
        if (lfp_is_zero(up->reply_stamp) || !lfp_gt_unsigned(corrected, up->reply_stamp))
            up->reply_stamp = corrected;
    }
    up->line_end = false;
    for (int i = 0; i < n; ++i) {
        const char c = static_cast<char>(data[i] & 0x7f);
        // Once the reply is full, further characters are dropped and just the carriage return is
        // noted.
        if (pp->lencode >= ARC_REPLY_LEN) {
            if (c == '\r') up->line_end = true;
            continue;
        }
        if (c == '\r' || c == 'h') continue;
        pp->a_lastcode[pp->lencode++] = c;
    }
    pp->a_lastcode[std::min(pp->lencode, ARC_REPLY_LEN)] = '\0';
    if (pp->lencode == 0) return;
    switch (pp->a_lastcode[0]) {
    case 'g':
        return quality_reply(p, up);
    case 'o':
        if (pp->lencode < ARC_REPLY_LEN) return;
        time_reply(p, up);
        // Its carriage return came along: the next chunk starts afresh.
        if (up->line_end) pp->lencode = 0;
        // Otherwise an accepted reply leaves lencode at 16, which tells arc_receive to discard
        // input up to the carriage return.
        return;
    default:
        return bad(p, CEVNT_BADREPLY);
    }
}

int arc_start(int unit, peer* p) {
    msyslog(LOG_NOTICE, "MSF_ARCRON %s: opening unit %d", ARC_VERSION, unit);
    char device[20];
    std::snprintf(device, sizeof device, "/dev/arc%d", unit);
    const int first = refclock_open(device, B300, LINE_CLK);
    if (first <= 0) return 0;
    // Never created, never the controlling terminal, never blocking: a
    // blocked read or write would hold the whole daemon.
    const int fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        msyslog(LOG_ERR, "MSF_ARCRON(%d): failed second open(%s, 0777): %m.", unit, device);
        close(first);
        return 0;
    }
    // Closed after the second open, so the device is not left without an open descriptor in
    // between.
    close(first);
    termios t{};
    if (tcgetattr(fd, &t) < 0) {
        msyslog(LOG_ERR, "MSF_ARCRON(%d): tcgetattr(%s): %m.", unit, device);
        close(fd);
        return 0;
    }
    arc_line_settings(t);
    if (tcsetattr(fd, TCSANOW, &t) < 0) {
        msyslog(LOG_ERR, "MSF_ARCRON(%d): tcsetattr(%s): %m.", unit, device);
        close(fd);
        return 0;
    }
    // Input may arrive before arc_begin has run; arc_receive ignores it while driver_unit is null.
    if (!refclock_add_line(p, fd, arc_receive)) return 0;
    if (p->ttl > 3) {
        arc_begin(p, unit);
        msyslog(LOG_NOTICE, "ARCRON: Invalid mode %u", p->ttl);
        return 0;
    }
    arc_begin(p, unit);
    return 1;
}

void arc_shutdown(int /*unit*/, peer* p) {
    refclock_state* pp = p->procptr;
    // The handler is replaced and the input detached before the unit is deleted, so neither can
    // reach freed memory.
    pp->action = nothing;
    if (pp->io.fd != -1) refclock_detach_input(pp->io);
    delete unit_of(p);
    pp->driver_unit = nullptr;
}

} // namespace

void arc_line_settings(termios& t) {
    t.c_iflag = IGNBRK | ISTRIP;
    t.c_oflag = 0;
    // One start bit, eight data bits and two stop bits make the 11-bit character that the offsets
    // are built on.
    t.c_cflag = CS8 | CSTOPB | CREAD | CLOCAL;
    t.c_lflag = 0;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, B300);
    cfsetospeed(&t, B300);
}

// The first NUL ends the queue, so queued text must not contain one.
int arc_space_left(const arc_unit* up) {
    int used = 0;
    while (used < ARC_QUEUE && up->cmd_queue[used] != '\0')
        ++used;
    return ARC_QUEUE - used;
}

// All or nothing: a command that does not fit is not queued in part.
int arc_send_slow(arc_unit* up, std::string_view text) {
    const int space = arc_space_left(up);
    if (static_cast<int>(text.size()) > space) {
        msyslog_limited(overrun_lines, LOG_NOTICE, "ARCRON: send-buffer overrun (%d/%d)",
                        static_cast<int>(text.size()), space);
        return 0;
    }
    std::copy(text.begin(), text.end(), up->cmd_queue + (ARC_QUEUE - space));
    return 1;
}

void arc_action(peer* p) {
    refclock_state* pp = p->procptr;
    arc_unit* up = unit_of(p);
    if (up != nullptr) {
        const char c = up->cmd_queue[0];
        std::memmove(up->cmd_queue, up->cmd_queue + 1, ARC_QUEUE - 1);
        up->cmd_queue[ARC_QUEUE - 1] = '\0';
        // The character has already left the queue, so a failed write is logged and not repeated.
        if (c != '\0' && write(pp->io.fd, &c, 1) != 1)
            msyslog_limited(write_lines, LOG_NOTICE, "ARCRON: write to fd %d failed", pp->io.fd);
    }
    // Set again even when the queue was empty, so later commands find the handler running.
    pp->action_time = static_cast<uint32_t>(current_time + ARC_QUEUE_SECONDS);
}

void arc_begin(peer* p, int unit) {
    refclock_state* pp = p->procptr;
    auto* up = new arc_unit{};
    pp->driver_unit = up;
    p->precision = ARC_PRECISION;
    p->stratum = 2;
    pp->description = ARC_DESCRIPTION;
    // arc_start also calls this with a mode above 3, which must not index the table.
    if (p->ttl <= 3) pp->refid = refclock_refid(modes[p->ttl].refid);
    // Spreads the units' first resyncs: unit 20 gives 1340 mod 1009 = 331, so 831 s from now.
    up->next_resync = static_cast<uint32_t>(
        current_time + (static_cast<uint32_t>(unit) * 67 % ARC_RESYNC_SPREAD) + ARC_RESYNC_FIRST);
    // Unknown rather than 0, which arc_poll would take as too poor to ask for the time.
    up->quality = -1;
    pp->action = arc_action;
    pp->action_time = static_cast<uint32_t>(current_time + ARC_QUEUE_SECONDS);
}

void arc_poll(int unit, peer* p) {
    refclock_state* pp = p->procptr;
    arc_unit* up = unit_of(p);
    if (up == nullptr) return;
    if (!(pp->fudge_flags & CLK_FLAG2) && up->next_resync <= current_time) {
        // The old figure no longer counts; as unknown it also lets time requests continue during
        // the resync.
        up->quality = -1;
        up->resyncing = 1;
        msyslog(LOG_NOTICE, "ARCRON: unit %d: sending resync command", unit);
        arc_send_slow(up, "h\r");
        up->next_resync = static_cast<uint32_t>(current_time + ARC_RESYNC_INTERVAL);
    }
    // A known quality of 0 to 2 stops time requests until a later resync clears it.
    if (up->quality >= 0 && up->quality < ARC_MIN_QUALITY) {
        pp->lencode = 0;
        refclock_report(p, CEVNT_FAULT);
        return;
    }
    request_time(up, p);
}

void arc_receive(recvbuf* rb) {
    refclock_state* pp = clock_of(rb);
    if (pp == nullptr || pp->driver_unit == nullptr || rb->recv_length <= 0) return;
    peer* p = rb->recv_peer;
    auto* up = static_cast<arc_unit*>(pp->driver_unit);
    // During a resync, arriving input prompts the next quality question, but only with an empty
    // queue, so questions do not pile up.
    if (up->resyncing && arc_space_left(up) == ARC_QUEUE) arc_send_slow(up, "g\r");
    const auto* data = reinterpret_cast<const uint8_t*>(rb->recv_buffer);
    int n = std::min(rb->recv_length, static_cast<int>(RX_BUFF_SIZE));
    // A whole reply waits for its carriage return: what comes up to it is
    // dropped, what follows it is the next reply.
    if (pp->lencode >= ARC_REPLY_LEN) {
        const auto* cr = std::find(data, data + n, '\r');
        pp->lencode = 0;
        if (cr == data + n) return;
        // After a full reply, the four characters CR, 'o', '1', '2' leave n = 3 and data at the
        // 'o'.
        n -= static_cast<int>(cr + 1 - data);
        data = cr + 1;
        if (n == 0) return;
    }
    take_chunk(p, up, data, n, rb->recv_time);
}

// arc_action is not in this table; arc_begin installs it through pp->action.
const refclock_driver refclock_arc{arc_start, arc_shutdown, arc_poll, nullptr,
                                   nullptr,   nullptr,      nullptr};
