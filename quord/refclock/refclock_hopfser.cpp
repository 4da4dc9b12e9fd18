// Type 38, hopf Elektronik receivers that send a time line each second on
// a serial line; each poll takes the first line after it. A clock that runs
// on its quartz alone counts only with flag1.
#include "refclock/refclock_hopfser.h"

#include <syslog.h>
#include <termios.h>

#include <cstdio>

#include "ntp_io.h"
#include "ntp_peer.h"
#include "quor/msyslog.h"
#include "quor/ntp_calendar.h"
#include "quor/recvbuff.h"
#include "refclock/hopf_sample.h"
#include "refclock/refclock_drivers.h"
#include "refclock/refclock_filter.h"
#include "refclock/refclock_lines.h"
#include "refclock/timecode_scan.h"

namespace {

// Listens to a receiver that sends unasked and uses one line per poll. hopfserial_poll sets
// take_next; hopfserial_receive ignores input until then, takes the next non-empty line, clears
// the flag and hands the decoded time to hopf_deliver. The flag lives in the hopfser_unit behind
// driver_unit, which start creates and shutdown frees. Unlike a clock that is asked for its time,
// the receive time here is the line's own stamp.
constexpr int8_t HOPF_PRECISION = -10;
constexpr int HOPF_SYNC_MASK = 0x0C;
constexpr int HOPF_QUARTZ = 0x04;     // free-running on the quartz
constexpr int HOPF_CENTURY_FROM = 98; // two-digit years below: 2000 on

hopfser_unit* unit_of(peer* p) {
    return static_cast<hopfser_unit*>(p->procptr->driver_unit);
}

int hopfserial_start(int unit, peer* p) {
    refclock_state* pp = p->procptr;
    char device[24];
    std::snprintf(device, sizeof device, "/dev/hopfclock%d", unit);
    const int fd = refclock_open(device, B9600, LINE_CLK);
    if (fd <= 0) {
        mprintf("hopfSerialClock(%d) start: open %s failed\n", unit, device);
        return 0;
    }
    msyslog(LOG_NOTICE, "hopfSerialClock(%d) fd: %d dev: %s", unit, fd, device);
    auto* up = new hopfser_unit{};
    // Attached before the line is registered, because hopfserial_receive finds its unit through
    // this pointer; the failure path below takes it back.
    pp->driver_unit = up;
    if (!refclock_add_line(p, fd, hopfserial_receive)) {
        mprintf("hopfSerialClock(%d) io_addclock\n", unit);
        delete up;
        pp->driver_unit = nullptr;
        return 0;
    }
    pp->description = "hopf Elektronik serial clock";
    p->precision = HOPF_PRECISION;
    pp->refid = refclock_refid("hopf");
    up->take_next = 0;
    return 1;
}

void hopfserial_shutdown(int /*unit*/, peer* p) {
    refclock_state* pp = p->procptr;
    // Input is closed before the unit is freed, so no later line can reach a deleted record.
    if (pp->io.fd != -1) io_closeclock(&pp->io);
    delete unit_of(p);
    pp->driver_unit = nullptr;
}

void hopfserial_poll(int /*unit*/, peer* p) {
    hopfser_unit* up = unit_of(p);
    if (up == nullptr) return;
    ++p->procptr->polls;
    up->take_next = 1;
}

} // namespace

std::optional<hopf_line> hopf_read_line(std::string_view line) {
    long f[8] = {};
    // Fields are cut by width, with no separators: "E4123456150624" reads as status 14, weekday 4,
    // 12:34:56, 15 June, year 24. Fewer than eight conversions give nothing.
    if (scan_timecode(line, "%1x%1x%2d%2d%2d%2d%2d%2d", f) < 8) return std::nullopt;
    const hopf_line t{static_cast<int>(f[0]), static_cast<int>(f[1]), static_cast<int>(f[2]),
                      static_cast<int>(f[3]), static_cast<int>(f[4]), static_cast<int>(f[5]),
                      static_cast<int>(f[6]), static_cast<int>(f[7])};
    if (t.hour > 23 || t.minute > 59 || t.second > 60 || t.mday < 1 || t.mday > 31 || t.month < 1 ||
        t.month > 12 || t.year > 99)
        return std::nullopt;
    return t;
}

void hopfserial_receive(recvbuf* rb) {
    peer* p = rb->recv_peer;
    refclock_state* pp = p->procptr;
    hopfser_unit* up = unit_of(p);
    if (up == nullptr || !up->take_next) return;
    lfp stamp{};
    // A local buffer, so that an empty line does not disturb a_lastcode.
    char line[BMAX];
    const int n = refclock_gtlin(rb, line, &stamp);
    if (n <= 0) return; // a line end alone is no line: the poll waits on
    // Cleared before decoding, so a malformed line uses up the poll and the next attempt waits for
    // another one.
    up->take_next = 0;
    std::snprintf(pp->a_lastcode, sizeof pp->a_lastcode, "%s", line);
    pp->lencode = n;
    pp->last_rec = stamp;
    const auto t = hopf_read_line(std::string_view(line, static_cast<std::size_t>(n)));
    if (!t) {
        refclock_report(p, CEVNT_BADREPLY);
        return;
    }
    // Year 24 becomes 1900 + 124 = 2024 and 97 becomes 2097, while 98 stays 1998. The full year
    // must be set before ymd2yd, which needs it for leap days.
    pp->year = 1900 + (t->year < HOPF_CENTURY_FROM ? t->year + 100 : t->year);
    pp->day = ymd2yd(pp->year, t->month, t->mday);
    pp->hour = t->hour;
    pp->minute = t->minute;
    pp->second = t->second;
    // The line carries whole seconds only.
    pp->nsec = 0;
    pp->leap = LEAP_NONE;
    // Only two bits of the status digit decide: 2 gives 0, not set; 6 gives 4, quartz; 14 gives
    // 12, radio.
    const int sync = t->status & HOPF_SYNC_MASK;
    hopf_deliver(p, sync == 0             ? hopf_sync::not_set
                    : sync == HOPF_QUARTZ ? hopf_sync::quartz
                                          : hopf_sync::radio);
}

const refclock_driver refclock_hopfser{
    hopfserial_start, hopfserial_shutdown, hopfserial_poll, nullptr, nullptr, nullptr, nullptr};
