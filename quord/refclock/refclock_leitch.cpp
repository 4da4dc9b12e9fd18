// Type 13, the Leitch CSD 5300 master clock controller.
#include "refclock/refclock_leitch.h"

#include <fcntl.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ntp_io.h"
#include "ntp_peer.h"
#include "quor/globals.h"
#include "quor/msyslog.h"
#include "quor/ntp_calendar.h"
#include "quor/recvbuff.h"
#include "refclock/clock_input.h"
#include "refclock/refclock_drivers.h"
#include "refclock/refclock_filter.h"
#include "refclock/refclock_lines.h"

namespace leitch {
// The driver keeps a unit's settings apart from its record. leitch_start resets the record on
// every start, while the stratum and the identifier stay in their own tables, so values set
// through leitch_control outlast a stop and a restart.
leitch_unit leitchunits[LEITCH_MAXUNITS];
uint8_t unitinuse[LEITCH_MAXUNITS];
uint8_t stratumtouse[LEITCH_MAXUNITS];
uint32_t refid[LEITCH_MAXUNITS];
} // namespace leitch

namespace {

using namespace leitch;

// A power of two in seconds: 2^-20 s is about one microsecond.
constexpr int8_t LEITCH_PRECISION = -20;
constexpr uint16_t LEITCH_FUDGE_MS = 15;
constexpr int LEITCH_TYPE = 13;
constexpr int MAX_STRATUM = 16;
constexpr const char LEITCH_DESCRIPTION[] = "Leitch: CSD 5300 Master Clock System Driver";

// February has its leap-year length here. leitch_decode_date uses the table as an upper bound and
// then corrects for common years in a separate step.
constexpr uint8_t days_in_month[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

bool is_leap_year(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Three two-digit numbers; nothing unless all six are digits.
std::optional<std::array<int, 3>> three_pairs(std::span<const char> digits) {
    // Only a short span is refused here. Characters after the sixth are neither read nor checked.
    if (digits.size() < 6) return std::nullopt;
    std::array<int, 3> v{};
    for (std::size_t i = 0; i < 6; ++i) {
        const char c = digits[i];
        if (c < '0' || c > '9') return std::nullopt;
        // i / 2 sends each pair of digits to one number: "240301" builds 2 then 24 in v[0], 3 in
        // v[1] and 1 in v[2].
        v[i / 2] = v[i / 2] * 10 + (c - '0');
    }
    return v;
}

bool valid_unit(int unit) {
    return unit >= 0 && unit < LEITCH_MAXUNITS;
}

// Needs a clock state on the association. The result is null once leitch_shutdown has cleared the
// pointer, which is why leitch_poll tests it.
leitch_unit* unit_of(const peer* p) {
    return static_cast<leitch_unit*>(p->procptr->driver_unit);
}

// A command: the letter, a carriage return and a zero octet.
void leitch_send(const leitch_unit* leitch, char letter) {
    // sizeof command is 3, so the zero octet is sent as well.
    const char command[3] = {letter, '\r', '\0'};
    // The descriptor is non-blocking, so a write may take less than the whole command; that counts
    // as a failure and is not retried. The callers advance the state either way, and a later poll
    // ends the exchange that got no answer.
    if (write(leitch->io.fd, command, sizeof command) == static_cast<ssize_t>(sizeof command))
        return;
    if (debug > 0)
        std::fprintf(stderr, "leitch_send: unit %d send failed\n", leitch->unit);
    else
        msyslog(LOG_ERR, "leitch_send: unit %d send failed %m", leitch->unit);
}

// The line settings failed at step name: the device is closed.
int refuse_line(int fd, const char* step, const char* device) {
    // Logged before the close, because %m reads errno and close may change it.
    msyslog(LOG_ERR, "leitch_start: %s(%s): %m", step, device);
    close(fd);
    return 0;
}

// One time line into the exchange's slot: its reference time (the time
// the line names plus the fixed delay) and its receive time.
bool take_time_line(leitch_unit* leitch, std::span<const char> line, lfp received, lfp* ref_time,
                    lfp* code_time) {
    // The line holds no date. The day comes from year_day, which the date line of the same
    // exchange has set, so this may only run after LEITCH_DATE has succeeded.
    const auto t = leitch_decode_time(line);
    if (!t) return false;
    leitch->hour = static_cast<int16_t>(t->hour);
    leitch->minute = static_cast<int16_t>(t->minute);
    leitch->second = static_cast<int16_t>(t->second);
    // The clock names UTC: no zone offset.
    if (!clocktime(leitch->year_day, leitch->hour, leitch->minute, leitch->second, 0,
                   received.seconds, &leitch->year_start, &ref_time->seconds))
        return false;
    // clocktime gives whole seconds only, so the fixed delay becomes the entire fraction. With 15
    // ms the argument is 15 * 1000 = 15000 microseconds, and a line naming 12:34:56 stands for
    // 12:34:56.015.
    ref_time->fraction = tval_frac_to_lfp_frac(leitch->fudge_ms * 1000L);
    *code_time = received;
    return true;
}

// The sample is the smallest of the three differences (on a tie the later).
void leitch_process(leitch_unit* leitch) {
    const lfp refs[3] = {leitch->ref_time1, leitch->ref_time2, leitch->ref_time3};
    const lfp codes[3] = {leitch->code_time1, leitch->code_time2, leitch->code_time3};
    int best = 0;
    int64_t smallest = 0;
    for (int i = 0; i < 3; ++i) {
        // Each difference is the reference time minus the receive time of the same line.
        lfp d = refs[i];
        lfp_sub(d, codes[i]);
        // Reading the 64 bits as signed makes a reference time behind its receive time negative,
        // so it ranks below every positive difference.
        const auto diff = static_cast<int64_t>(lfp_to_u64(d));
        // The first pass seeds smallest, so its starting 0 never takes part in the comparison.
        if (i == 0 || diff <= smallest) {
            smallest = diff;
            best = i;
        }
    }
    peer* p = leitch->peer;
    refclock_state* pp = p->procptr;
    // One pair out of three goes on to the clock state. The other two are dropped, and their slots
    // are overwritten by the next complete exchange.
    refclock_process_offset(pp, refs[best], codes[best], pp->fudgetime1);
    pp->last_ref = refs[best];
    refclock_receive(p);
}

} // namespace

// Gives the day of the year along with the date, since clocktime works from that and not from
// month and day. A line with a digit missing or a day its month lacks yields nothing, and
// leitch_receive then ends the exchange.
std::optional<leitch_date> leitch_decode_date(std::span<const char> digits) {
    const auto v = three_pairs(digits);
    if (!v) return std::nullopt;
    const auto [yy, month, day] = *v;
    // The century is chosen by a pivot: 90 becomes 2090, 91 becomes 1991.
    const int year = yy <= 90 ? 2000 + yy : 1900 + yy;
    // The month is tested first, so the table is never indexed outside its twelve entries.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month[month - 1]) return std::nullopt;
    // 29 February of a common year is no date.
    if (month == 2 && day == 29 && !is_leap_year(year)) return std::nullopt;
    int year_day = day;
    for (int m = 0; m < month - 1; ++m)
        year_day += days_in_month[m];
    // The table counted 29 days for February, one too many in a common year. For 1 March the sum
    // is 31 + 29 + 1 = 61, which stands in 2024 and drops to 60 in 2023.
    if (month > 2 && !is_leap_year(year)) --year_day;
    return leitch_date{year, month, day, year_day};
}

std::optional<leitch_time> leitch_decode_time(std::span<const char> digits) {
    const auto v = three_pairs(digits);
    if (!v) return std::nullopt;
    const auto [hour, minute, second] = *v;
    // Second 60 is let through so that a leap second is not refused.
    if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
    return leitch_time{hour, minute, second};
}

void leitch_line_settings(termios& t) {
    // ICRNL turns a carriage return into a newline, which ends a line in canonical mode.
    t.c_iflag = IGNBRK | IGNPAR | ICRNL;
    t.c_oflag = 0;
    t.c_cflag = CS8 | CLOCAL | CREAD;
    // Canonical mode makes a read return one whole line. leitch_receive depends on this, since it
    // accepts exactly seven octets and does not join pieces.
    t.c_lflag = ICANON;
    // With erase and kill disabled, no octet from the clock can delete part of a line being
    // collected. The other control characters keep what tcgetattr found.
    t.c_cc[VERASE] = _POSIX_VDISABLE;
    t.c_cc[VKILL] = _POSIX_VDISABLE;
    cfsetispeed(&t, B300);
    cfsetospeed(&t, B300);
}

// Sets the defaults that leitch_start copies into the association, so it has to run before any
// start. Running it later would also wipe the stratum and identifier set through leitch_control.
void leitch_init() {
    std::memset(leitchunits, 0, sizeof leitchunits);
    std::memset(unitinuse, 0, sizeof unitinuse);
    std::memset(stratumtouse, 0, sizeof stratumtouse);
    for (uint32_t& id : refid)
        id = refclock_refid("ATOM");
}

// Returns 1 when the clock runs and 0 otherwise. The in-use mark is set as the last step, so a
// start that fails leaves the unit free for another try.
int leitch_start(int unit, peer* p) {
    if (!valid_unit(unit)) {
        msyslog(LOG_ERR, "leitch_start: unit %d invalid", unit);
        return 0;
    }
    if (unitinuse[unit]) {
        msyslog(LOG_ERR, "leitch_start: unit %d in use", unit);
        return 0;
    }
    char device[20];
    std::snprintf(device, sizeof device, "/dev/leitch%d", unit);
    // Never created, never the daemon's controlling terminal, never a
    // read that holds the daemon up.
    const int fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        msyslog(LOG_ERR, "leitch_start: open of %s: %m", device);
        return 0;
    }
    leitch_unit* leitch = &leitchunits[unit];
    *leitch = leitch_unit{};
    termios t{};
    if (tcgetattr(fd, &t) < 0) return refuse_line(fd, "tcgetattr", device);
    leitch_line_settings(t);
    if (tcsetattr(fd, TCSANOW, &t) < 0) return refuse_line(fd, "tcsetattr", device);
    // Throws away octets queued before the start, so that old input is not taken for the answer to
    // the first command.
    if (tcflush(fd, TCIOFLUSH) < 0) return refuse_line(fd, "tcflush", device);

    leitch->peer = p;
    leitch->unit = static_cast<uint8_t>(unit);
    leitch->state = LEITCH_IDLE;
    leitch->fudge_ms = LEITCH_FUDGE_MS;
    // The unit record's own input, not the clock state's.
    leitch->io.receive = leitch_receive;
    leitch->io.peer = p;
    leitch->io.read_size = 0;
    leitch->io.fd = fd;
    // The descriptor is still owned here when registration fails, so it is closed, and the record
    // is set to -1 so as not to name a closed descriptor.
    if (!io_addclock(&leitch->io)) {
        leitch->io.fd = -1;
        close(fd);
        return 0;
    }
    refclock_state* pp = p->procptr;
    // Until this is set, leitch_receive drops whatever arrives.
    pp->driver_unit = leitch;
    p->precision = LEITCH_PRECISION;
    p->stratum = stratumtouse[unit];
    p->refid = refid[unit];
    // The framework copies the state's identifier when the start is done.
    pp->refid = refid[unit];
    unitinuse[unit] = 1;
    return 1;
}

void leitch_shutdown(int unit, peer* p) {
    if (!valid_unit(unit)) return;
    leitch_unit* leitch = &leitchunits[unit];
    refclock_detach_input(leitch->io);
    // A stopped unit may be started again.
    unitinuse[unit] = 0;
    // Cleared only when it points at this unit's record; the clock state itself may be absent.
    if (p->procptr != nullptr && p->procptr->driver_unit == leitch)
        p->procptr->driver_unit = nullptr;
}

// Only opens an exchange; the rest runs in leitch_receive as the lines come in. After a stall, one
// poll resets the state without sending and the next one asks for the date again.
void leitch_poll(int unit, peer* p) {
    if (!valid_unit(unit)) return;
    leitch_unit* leitch = unit_of(p);
    if (leitch == nullptr) return;
    // The last exchange stalled: it costs this poll.
    if (leitch->state != LEITCH_IDLE) {
        leitch->state = LEITCH_IDLE;
        return;
    }
    leitch_send(leitch, 'D');
    leitch->state = LEITCH_DATE;
}

void leitch_control(int unit, const clock_stat* in, clock_stat* out, peer* p) {
    if (!valid_unit(unit)) {
        msyslog(LOG_ERR, "leitch_control: unit %d invalid", unit);
        return;
    }
    // Settings are applied before the report below is filled, so a call with both arguments reads
    // back the new values.
    if (in != nullptr) {
        // The framework has refused and logged a stratum out of range.
        if ((in->have_flags & HAVE_VAL1) && in->fudgeval1 >= 0 && in->fudgeval1 <= MAX_STRATUM)
            stratumtouse[unit] = static_cast<uint8_t>(in->fudgeval1);
        if (in->have_flags & HAVE_VAL2) refid[unit] = in->fudgeval2;
        // The tables change even for a stopped unit, and leitch_start picks the values up. A
        // running association is updated at once.
        if (unitinuse[unit]) {
            p->stratum = stratumtouse[unit];
            p->refid = refid[unit];
        }
    }
    if (out != nullptr) {
        *out = clock_stat{};
        out->type = LEITCH_TYPE;
        out->have_flags = HAVE_VAL1 | HAVE_VAL2;
        out->fudgeval1 = stratumtouse[unit];
        out->fudgeval2 = refid[unit];
        out->lastcode = "";
        out->description = LEITCH_DESCRIPTION;
    }
}

void leitch_receive(recvbuf* rb) {
    const refclock_state* pp = clock_of(rb);
    if (pp == nullptr || pp->driver_unit == nullptr) return;
    auto* leitch = static_cast<leitch_unit*>(pp->driver_unit);
    char text[LEITCH_LINE + 2];
    lfp received{};
    // Raw octets are taken because the line end must still be there to check. The buffer has room
    // for eight octets and a NUL, so an overlong line returns 8 and fails the length test.
    const int n = refclock_gtraw(rb, text, &received);
    // A line of the wrong shape is skipped without a change of state; the exchange goes on waiting
    // until a poll resets it.
    if (n != LEITCH_LINE || (text[6] != '\n' && text[6] != '\r')) return;
    const std::span<const char> line(text, 6);

    switch (leitch->state) {
    case LEITCH_IDLE:
        return;
    case LEITCH_DATE: {
        const auto date = leitch_decode_date(line);
        if (!date) {
            leitch->state = LEITCH_IDLE;
            return;
        }
        leitch->year = static_cast<int16_t>(date->year);
        leitch->month = static_cast<int16_t>(date->month);
        leitch->day = static_cast<int16_t>(date->day);
        leitch->year_day = static_cast<int16_t>(date->year_day);
        // Sent once for all three time lines: the later states send nothing.
        leitch_send(leitch, 'T');
        leitch->state = LEITCH_TIME1;
        return;
    }
    case LEITCH_TIME1:
    case LEITCH_TIME2:
    case LEITCH_TIME3: {
        lfp* const refs[3] = {&leitch->ref_time1, &leitch->ref_time2, &leitch->ref_time3};
        lfp* const codes[3] = {&leitch->code_time1, &leitch->code_time2, &leitch->code_time3};
        // Depends on the three time states having consecutive values: LEITCH_TIME3 gives 4 - 2 =
        // slot 2.
        const int slot = leitch->state - LEITCH_TIME1;
        // A line that is no time of day ends the exchange.
        if (!take_time_line(leitch, line, received, refs[slot], codes[slot])) {
            leitch->state = LEITCH_IDLE;
            return;
        }
        if (leitch->state == LEITCH_TIME3) {
            // The exchange is closed before the sample is handed on, so the next poll finds the
            // unit idle and may ask again.
            leitch->state = LEITCH_IDLE;
            leitch_process(leitch);
            return;
        }
        ++leitch->state;
        return;
    }
    default:
        msyslog(LOG_ERR, "leitech_receive: invalid state %d unit %d", leitch->state, leitch->unit);
        return;
    }
}

const refclock_driver refclock_leitch{leitch_start, leitch_shutdown, leitch_poll, leitch_control,
                                      leitch_init,  nullptr,         nullptr};
