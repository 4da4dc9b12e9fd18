// Type 33, a dumb clock sending its local time of day.
#include "refclock/refclock_dumbclock.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "ntp_io.h"
#include "ntp_peer.h"
#include "quor/clock_iface.h"
#include "quor/globals.h"
#include "quor/msyslog.h"
#include "quor/recvbuff.h"
#include "refclock/local_time_codes.h"
#include "refclock/refclock_drivers.h"
#include "refclock/refclock_lines.h"
#include "refclock/timecode_fields.h"

namespace {

constexpr int8_t DUMBCLOCK_PRECISION = -13;
constexpr const char DUMBCLOCK_DESCRIPTION[] = "Dumb clock";
constexpr time_t HOUR = 3600;
constexpr time_t DAY = 86400;

dumbclock_unit* unit_of(const peer* p) {
    return static_cast<dumbclock_unit*>(p->procptr->driver_unit);
}

} // namespace

bool dumbclock_utc(const tm& date, int hour, int minute, int second, time_t now, time_t* utc) {
    tm local{};
    local.tm_year = date.tm_year;
    local.tm_mon = date.tm_mon;
    local.tm_mday = date.tm_mday;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    local.tm_isdst = -1;
    if (!valid_local_time(local)) return false;
    time_t t = mktime(&local);
    if (t == static_cast<time_t>(-1)) return false;
    // Across local midnight the date is a day off.
    if (t > now + HOUR)
        t -= DAY;
    else if (t < now - HOUR)
        t += DAY;
    *utc = t;
    return true;
}

int dumbclock_start(int unit, peer* p) {
    char device[20];
    std::snprintf(device, sizeof device, "/dev/dumbclock%d", unit);
    if (debug > 0) mprintf("starting Dumbclock with device %s\n", device);
    const int fd = refclock_open(device, B9600, LINE_STD);
    if (fd <= 0) return 0;
    refclock_state* pp = p->procptr;
    auto* up = new dumbclock_unit{};
    pp->driver_unit = up;
    pp->io.receive = dumbclock_receive;
    pp->io.peer = p;
    pp->io.read_size = 0;
    pp->io.fd = fd;
    if (!io_addclock(&pp->io)) {
        close(fd);
        pp->io.fd = -1;
        delete up;
        pp->driver_unit = nullptr;
        return 0;
    }
    const time_t now = clock_time();
    if (localtime_r(&now, &up->date) == nullptr) return 0; // the framework's shutdown frees it
    p->precision = DUMBCLOCK_PRECISION;
    pp->description = DUMBCLOCK_DESCRIPTION;
    pp->refid = refclock_refid("dumbclock");
    p->refid = pp->refid;
    return 1;
}

void dumbclock_shutdown(int /*unit*/, peer* p) {
    refclock_state* pp = p->procptr;
    if (pp->io.fd != -1) io_closeclock(&pp->io);
    delete unit_of(p);
    pp->driver_unit = nullptr;
}

void dumbclock_receive(recvbuf* rb) {
    peer* p = rb->recv_peer;
    if (p == nullptr || p->procptr == nullptr) return;
    dumbclock_unit* up = unit_of(p);
    if (up == nullptr) return;
    refclock_state* pp = p->procptr;
    if (!take_timecode_line(rb, pp, up->ends)) return;
    if (debug > 0) mprintf("dumbclock: timecode %d %s\n", pp->lencode, pp->a_lastcode);
    const auto t = scan_time_of_day(std::string_view(pp->a_lastcode, pp->lencode), 0);
    if (!t || !valid_time_of_day(t->hour, t->minute, t->second)) {
        refclock_report(p, CEVNT_BADREPLY);
        return;
    }
    // No line end seen before it: the line has no on-time mark.
    if (lfp_is_zero(pp->last_rec)) return;
    time_t utc = 0;
    if (!dumbclock_utc(up->date, t->hour, t->minute, t->second, clock_time(), &utc) ||
        localtime_r(&utc, &up->date) == nullptr) {
        refclock_report(p, CEVNT_FAULT);
        return;
    }
    deliver_utc_sample(p, utc);
}

const refclock_driver refclock_dumbclock{
    dumbclock_start, dumbclock_shutdown, nullptr, nullptr, nullptr, nullptr, nullptr};
