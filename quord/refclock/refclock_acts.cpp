// Type 18, telephone time services. A call is started by the poll (as the
// mode allows), by the redial timer after a call that gave nothing, or by
// hand through flag1. It sets the modem up, dials the next number (or, on
// a direct line with no number, asks with "T"), takes up to 20 time codes,
// recognised by the length of the line, and delivers once at its end.
#include "refclock/refclock_acts.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "control_server.h"
#include "ntp_config.h"
#include "ntp_peer.h"
#include "ntp_proto_select.h"
#include "quor/control_message.h"
#include "quor/globals.h"
#include "quor/log_limit.h"
#include "quor/msyslog.h"
#include "quor/ntp_calendar.h"
#include "quor/recvbuff.h"
#include "refclock/clock_input.h"
#include "refclock/modem_lines.h"
#include "refclock/refclock_drivers.h"
#include "refclock/refclock_filter.h"
#include "refclock/refclock_lines.h"

namespace {

constexpr int8_t ACTS_PRECISION = -10;
constexpr const char ACTS_DESCRIPTION[] = "Automated Computer Time Service";
constexpr const char LOCK_DIR[] = "/var/spool/lock";

// The configured mode (the association's ttl).
constexpr uint32_t MODE_BACKUP = 0;
constexpr uint32_t MODE_MANUAL = 2;

acts_unit* unit_of(peer* p) {
    return static_cast<acts_unit*>(p->procptr->driver_unit);
}

void clock_event(peer* p, const char* text) {
    refclock_out.report_event(PEVNT_CLOCK, p, text);
}

// The number at the list's index; the list ends at its first null slot.
const char* phone_at(int i) {
    return i >= 0 && i < MAXPHONE ? sys_phone[i] : nullptr;
}

std::string lock_path(int unit) {
    char path[64];
    std::snprintf(path, sizeof path, "%s/LCK..cua%d", LOCK_DIR, unit);
    return path;
}

// A lock whose process is gone: its pid names no live process. A lock
// that is not a regular file, or holds no pid, counts as held.
bool lock_is_stale(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    char text[16] = {};
    ssize_t n = -1;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return false;
    text[n] = '\0';
    char* end = nullptr;
    const long pid = std::strtol(text, &end, 10);
    if (end == text || pid <= 0 || pid > 0x3FFFFFFF) return false;
    return kill(static_cast<pid_t>(pid), 0) < 0 && errno == ESRCH;
}

// The lock file with this process's id: true when this call holds it.
bool make_lock(peer* p, acts_unit* up) {
    const std::string path = lock_path(up->unit);
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = open(path.c_str(), flags, 0644);
    if (fd < 0 && errno == EEXIST && lock_is_stale(path) && unlink(path.c_str()) == 0)
        fd = open(path.c_str(), flags, 0644);
    if (fd < 0) {
        clock_event(p, "acts: port busy");
        return false;
    }
    char pid[16];
    const int len = std::snprintf(pid, sizeof pid, "%d\n", static_cast<int>(getpid()));
    if (write(fd, pid, static_cast<std::size_t>(len)) != len)
        msyslog(LOG_ERR, "acts: write lock fails %m");
    close(fd);
    up->lock_made = true;
    return true;
}

void remove_lock(acts_unit* up) {
    if (!up->lock_made) return;
    unlink(lock_path(up->unit).c_str());
    up->lock_made = false;
}

// Writes all of text to the line; a failure logs "acts: write WHAT fails"
// once a call.
void write_line(refclock_state* pp, acts_unit* up, std::string_view text, const char* what) {
    const ssize_t n = write(pp->io.fd, text.data(), text.size());
    if (n == static_cast<ssize_t>(text.size())) return;
    if (n >= 0) errno = EAGAIN; // a short write: the line took only part
    if (up->write_logged) return;
    up->write_logged = true;
    msyslog(LOG_ERR, "acts: write %s fails %m", what);
}

void acts_close(peer* p) {
    refclock_state* pp = p->procptr;
    acts_unit* up = unit_of(p);
    if (pp->io.fd != -1) {
        clock_event(p, "close");
        if (modem_lines().drop(pp->io.fd, MODEM_DTR) < 0)
            msyslog(LOG_ERR, "acts: ioctl(TIOCMBIC) failed: %m");
        refclock_detach_input(pp->io);
        pp->io.fd = -1;
    }
    remove_lock(up);
    up->state = S_IDLE;
    up->timer = up->code_count == 0 && up->retry > 0 && phone_at(up->retry) != nullptr ? REDIAL : 0;
}

void start_call(peer* p) {
    refclock_state* pp = p->procptr;
    acts_unit* up = unit_of(p);
    if (pp->io.fd != -1) return;
    if ((pp->fudge_flags & CLK_FLAG2) && !make_lock(p, up)) return;
    char device[32];
    std::snprintf(device, sizeof device, "/dev/acts%d", up->unit);
    const int fd = refclock_open(device, B19200, LINE_ACTS | LINE_RAW | LINE_REMOTE);
    if (fd <= 0) {
        msyslog(LOG_ERR, "acts: open fails %m");
        remove_lock(up);
        return;
    }
    if (!refclock_add_line(p, fd, acts_receive)) {
        msyslog(LOG_ERR, "acts: addclock fails");
        remove_lock(up);
        return;
    }
    up->code_count = 0;
    up->line_len = 0;
    up->dropping = false;
    up->write_logged = false;
    if (phone_at(up->retry) != nullptr) {
        char text[sizeof "SETUP " + LINE];
        std::snprintf(text, sizeof text, "SETUP %s", up->setup.c_str());
        clock_event(p, text);
        write_line(pp, up, up->setup + "\r", "SETUP");
        up->state = S_OK;
        up->timer = SETUP;
    } else {
        write_line(pp, up, "T", "T");
        up->state = S_MSG;
        up->timer = TIMECODE;
    }
}

void acts_timeout(peer* p, int state) {
    refclock_state* pp = p->procptr;
    acts_unit* up = unit_of(p);
    switch (state) {
    case S_IDLE:
        start_call(p);
        return;
    case S_OK:
        clock_event(p, "no modem");
        break;
    case S_CONNECT:
        clock_event(p, "no answer");
        break;
    case S_MSG:
        if (up->code_count == 0) {
            clock_event(p, "no timecodes");
            break;
        }
        pp->last_ref = pp->last_rec;
        refclock_clockstats(p, pp->a_lastcode);
        refclock_receive(p);
        break;
    default:
        break;
    }
    acts_close(p);
}

// A field of a time code outside its range: the scan took something that
// is no time ("%2d" takes "-1").
bool in_range(long v, long lo, long hi) {
    return v >= lo && v <= hi;
}
bool good_time(int hour, int minute, int second) {
    return in_range(hour, 0, 23) && in_range(minute, 0, 59) && in_range(second, 0, 60);
}
bool good_date(int month, int day) {
    return in_range(month, 1, 12) && in_range(day, 1, 31);
}

void take_time(refclock_state* pp, int year, int day, int hour, int minute, int second) {
    pp->year = year;
    pp->day = day;
    pp->hour = hour;
    pp->minute = minute;
    pp->second = second;
}

// Decodes the line by its length into the clock's time fields: false when
// there is nothing (more) to do with it.
bool decode(peer* p, acts_unit* up, const char* line, std::size_t len, const char** ident) {
    refclock_state* pp = p->procptr;
    const auto bad_format = [p] {
        refclock_report(p, CEVNT_BADREPLY);
        return false;
    };
    switch (len) {
    case 1: // the on-time mark: the last code again, at the new stamp
        return up->code_count > 0;
    case 50: { // NIST
        long mjd = 0;
        int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, dst = 0, leap = 0;
        double dut1 = 0, msadv = 0;
        char label[10] = {};
        char flag = 0;
        if (std::sscanf(line, "%5ld %2d-%2d-%2d %2d:%2d:%2d %2d %1d %3lf %5lf %9s %c", &mjd, &year,
                        &month, &day, &hour, &minute, &second, &dst, &leap, &dut1, &msadv, label,
                        &flag) != 13 ||
            !good_date(month, day) || !good_time(hour, minute, second))
            return bad_format();
        take_time(pp, year, ymd2yd(year, month, day), hour, minute, second);
        pp->leap = leap == 1 ? LEAP_ADD_SEC : leap == 2 ? LEAP_DEL_SEC : LEAP_NONE;
        *ident = "NIST";
        ++up->code_count;
        return flag == '#' || up->code_count >= NIST_CODES;
    }
    case 20: { // USNO
        long mjd = 0;
        int day = 0, hour = 0, minute = 0, second = 0;
        char zone[4] = {};
        if (std::sscanf(line, "%5ld %3d %2d%2d%2d %3s", &mjd, &day, &hour, &minute, &second,
                        zone) != 6 ||
            !in_range(day, 1, 366) || !good_time(hour, minute, second))
            return bad_format();
        take_time(pp, pp->year, day, hour, minute, second);
        pp->leap = LEAP_NONE;
        *ident = "USNO";
        ++up->code_count;
        return true;
    }
    case 78: { // PTB
        int second = 0, year = 0, month = 0, day = 0, hour = 0, minute = 0, leapmonth = 0;
        long mjd = 0;
        double dut1 = 0, msadv = 0;
        char leapdir = 0, flag = 0;
        if (std::sscanf(
                line,
                "%*4d-%*2d-%*2d %*2d:%*2d:%2d %*5c%*12c%4d%2d%2d%2d%2d%5ld%2lf%c%2d%3lf%*15c%c",
                &second, &year, &month, &day, &hour, &minute, &mjd, &dut1, &leapdir, &leapmonth,
                &msadv, &flag) != 12 ||
            !good_date(month, day) || !good_time(hour, minute, second))
            return bad_format();
        pp->leap = LEAP_NONE;
        if (leapmonth == month) {
            if (leapdir == '+') pp->leap = LEAP_ADD_SEC;
            if (leapdir == '-') pp->leap = LEAP_DEL_SEC;
        }
        take_time(pp, year, ymd2yd(year, month, day), hour, minute, second);
        *ident = "PTB";
        ++up->code_count;
        return true;
    }
    case 22: { // WWVB receiver: the blank after the seconds, then the daylight character
        char sync = 0, blank = 0, dstchar = 0;
        int day = 0, hour = 0, minute = 0, second = 0, zone = 0;
        if (std::sscanf(line, "%c %3d %2d:%2d:%2d%c%cTZ=%2d", &sync, &day, &hour, &minute, &second,
                        &blank, &dstchar, &zone) != 8 ||
            !in_range(day, 1, 366) || !good_time(hour, minute, second))
            return bad_format();
        take_time(pp, pp->year, day, hour, minute, second);
        pp->leap = sync != ' ' ? LEAP_ALARM : LEAP_NONE;
        *ident = "WWVB";
        ++up->code_count;
        return true;
    }
    case 24: { // WWVB receiver with year and milliseconds
        char sync = 0, quality = 0, dst1 = 0, leapchar = 0, dst2 = 0;
        int year = 0, day = 0, hour = 0, minute = 0, second = 0;
        long ms = 0;
        if (std::sscanf(line, "%c%c%2d %3d %2d:%2d:%2d.%3ld%c%c%c", &sync, &quality, &year, &day,
                        &hour, &minute, &second, &ms, &dst1, &leapchar, &dst2) != 11 ||
            !in_range(day, 1, 366) || !good_time(hour, minute, second) || !in_range(ms, 0, 999))
            return bad_format();
        take_time(pp, year, day, hour, minute, second);
        pp->nsec = static_cast<int32_t>(ms * 1000000);
        pp->leap = sync != ' ' ? LEAP_ALARM : leapchar == 'L' ? LEAP_ADD_SEC : LEAP_NONE;
        *ident = "WWVB";
        ++up->code_count;
        return true;
    }
    default:
        return false;
    }
}

void acts_timecode(peer* p, const char* line) {
    refclock_state* pp = p->procptr;
    acts_unit* up = unit_of(p);
    const std::size_t len = std::strlen(line);
    const char* ident = nullptr;
    pp->nsec = 0;
    if (!decode(p, up, line, len, &ident)) return;
    if (ident != nullptr) pp->refid = refclock_refid(ident);
    p->refid = pp->refid;
    pp->last_rec = up->ontime_stamp;
    if (up->code_count == 0) return;
    // The on-time mark keeps the code it repeats as the last code.
    if (len > 1) {
        std::memcpy(pp->a_lastcode, line, len + 1);
        pp->lencode = static_cast<int>(len);
    }
    if (!refclock_process(pp))
        refclock_report(p, CEVNT_BADTIME);
    else
        pp->last_ref = pp->last_rec;
}

// The first word of the line, up to its first space.
std::string_view first_word(std::string_view line) {
    return line.substr(0, line.find(' '));
}

int acts_start(int unit, peer* p) {
    refclock_state* pp = p->procptr;
    auto* up = new acts_unit{};
    up->unit = unit;
    up->setup = def_modem_setup;
    if (const char* s = get_ext_sys_var("modemsetup"); s != nullptr)
        up->setup.assign(s, std::min(std::strlen(s), LINE - 1));
    pp->driver_unit = up;
    pp->io.fd = -1;
    p->precision = ACTS_PRECISION;
    pp->description = ACTS_DESCRIPTION;
    pp->refid = refclock_refid("NONE");
    p->sstclktype = CTL_SST_TS_TELEPHONE;
    return 1;
}

void acts_shutdown(int /*unit*/, peer* p) {
    acts_unit* up = unit_of(p);
    if (up == nullptr) return;
    acts_close(p);
    delete up;
    p->procptr->driver_unit = nullptr;
}

void acts_poll(int /*unit*/, peer* p) {
    refclock_state* pp = p->procptr;
    acts_unit* up = unit_of(p);
    if (up == nullptr) return;
    if (p->ttl == MODE_MANUAL) return;
    if (p->ttl == MODE_BACKUP && sys_peer != nullptr && sys_peer != p) return;
    ++pp->polls;
    if (up->state == S_IDLE) {
        up->retry = 0;
        acts_timeout(p, S_IDLE);
    }
}

void acts_timer(int /*unit*/, peer* p) {
    refclock_state* pp = p->procptr;
    acts_unit* up = unit_of(p);
    if (up == nullptr) return;
    if (up->timer == 0) {
        if (pp->fudge_flags & CLK_FLAG1) {
            pp->fudge_flags &= static_cast<uint8_t>(~CLK_FLAG1);
            // A call asked for by hand dials the list from its start.
            if (up->state == S_IDLE) up->retry = 0;
            acts_timeout(p, S_IDLE);
        }
        return;
    }
    if (--up->timer == 0) acts_timeout(p, up->state);
}

} // namespace

void acts_message(peer* p, const char* line) {
    acts_unit* up = unit_of(p);
    if (debug > 0) mprintf("acts: %d %s\n", static_cast<int>(std::strlen(line)), line);
    const std::string_view word = first_word(line);
    switch (up->state) {
    case S_OK:
        if (word == "OK") {
            const char* number = phone_at(up->retry);
            if (number == nullptr) break; // the list changed under the call
            char text[LINE + 16];
            std::snprintf(text, sizeof text, "DIAL #%d %s", up->retry, number);
            clock_event(p, text);
            refclock_state* pp = p->procptr;
            if (modem_lines().raise(pp->io.fd, MODEM_DTR) < 0)
                msyslog(LOG_ERR, "acts: ioctl(TIOCMBIS) failed: %m");
            write_line(pp, up, number, "DIAL");
            write_line(pp, up, "\r", "DIAL");
            ++up->retry;
            up->state = S_CONNECT;
            up->timer = ANSWER;
            return;
        }
        if (word == up->setup || line == up->setup) return; // the modem's echo
        break;
    case S_CONNECT:
        if (word == "CONNECT") {
            clock_event(p, line);
            up->state = S_MSG;
            up->timer = TIMECODE;
            return;
        }
        break;
    case S_MSG:
        if (word == "NO") clock_event(p, line);
        if (up->code_count >= MAXCODE)
            acts_timeout(p, S_MSG);
        else
            acts_timecode(p, line);
        return;
    default:
        break;
    }
    clock_event(p, line);
    acts_close(p);
}

void acts_receive(recvbuf* rb) {
    refclock_state* pp = clock_of(rb);
    if (pp == nullptr || pp->driver_unit == nullptr) return;
    peer* p = rb->recv_peer;
    acts_unit* up = unit_of(p);
    pp->last_rec = rb->recv_time;
    const auto n = static_cast<std::size_t>(std::clamp<int>(rb->recv_length, 0, RX_BUFF_SIZE));
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<char>(rb->recv_buffer[i]);
        if (c == '\n') {
            if (up->dropping) {
                up->dropping = false;
            } else if (up->line_len == 0) {
                up->ontime_stamp = pp->last_rec;
            } else {
                up->line[up->line_len] = '\0';
                up->line_len = 0;
                const int before = up->state;
                acts_message(p, up->line);
                // What follows the line that ended the call is not the call's.
                if (before != S_IDLE && up->state == S_IDLE) return;
            }
            continue;
        }
        // Control characters go, and octets that are no text.
        if (rb->recv_buffer[i] < 0x20 || rb->recv_buffer[i] > 0x7E || up->dropping) continue;
        if (up->line_len >= LINE - 1) { // no line of any service: dropped to its end
            up->line_len = 0;
            up->dropping = true;
            continue;
        }
        up->line[up->line_len++] = c;
        if (c == '*' || c == '#') {
            up->ontime_stamp = pp->last_rec;
            if (pp->io.fd != -1) write_line(pp, up, std::string_view(&c, 1), "echo");
        }
    }
}

const refclock_driver refclock_acts{acts_start, acts_shutdown, acts_poll, nullptr,
                                    nullptr,    nullptr,       acts_timer};
