// Type 33, a dumb clock sending its local time of day.
#include "refclock/refclock_dumbclock.h"

#include <termios.h>

#include <string_view>

#include "ntp_peer.h"
#include "quor/clock_iface.h"
#include "quor/globals.h"
#include "quor/msyslog.h"
#include "quor/recvbuff.h"
#include "refclock/clock_input.h"
#include "refclock/local_time_codes.h"
#include "refclock/refclock_drivers.h"
#include "refclock/refclock_lines.h"
#include "refclock/timecode_fields.h"

namespace {

const serial_clock_kind dumbclock_kind{"/dev/dumbclock%d",
                                       "starting Dumbclock with device %s\n",
                                       B9600,
                                       -13,
                                       "Dumb clock",
                                       "dumbclock",
                                       dumbclock_receive};
constexpr time_t HOUR = 3600;
constexpr time_t DAY = 86400;

dumbclock_unit* unit_of(const peer* p) {
    return static_cast<dumbclock_unit*>(p->procptr->driver_unit);
}

} // namespace

// Puts the time of day on the given date and lets mktime convert it. With the date still on the
// 5th, a code of 00:00:00 received at midnight starting the 6th gives now - 86400, and adding DAY
// brings it back to now. A clock still showing 23:59:59 when the date is already the 6th is moved
// the other way.
bool dumbclock_utc(const tm& date, int hour, int minute, int second, time_t now, time_t* utc) {
    tm local{};
    local.tm_year = date.tm_year;
    local.tm_mon = date.tm_mon;
    local.tm_mday = date.tm_mday;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    // A negative value makes mktime work out for itself whether summer time applies on that date.
    local.tm_isdst = -1;
    // Checked before mktime, which would quietly normalise out-of-range fields into another time.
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
    if (!serial_clock_open(unit, p, dumbclock_kind, B9600)) return 0;
    auto* up = new dumbclock_unit{};
    // Stored before the date is fetched, so that the record can be found and freed if localtime_r
    // fails.
    p->procptr->driver_unit = up;
    const time_t now = clock_time();
    // On failure the framework's shutdown frees the record.
    return localtime_r(&now, &up->date) != nullptr ? 1 : 0;
}

void dumbclock_shutdown(int /*unit*/, peer* p) {
    refclock_state* pp = p->procptr;
    refclock_detach_input(pp->io);
    // The unit may be null here when the serial line never opened; delete then does nothing.
    delete unit_of(p);
    pp->driver_unit = nullptr;
}

void dumbclock_receive(recvbuf* rb) {
    auto* up = next_timecode<dumbclock_unit>(rb, "dumbclock");
    if (up == nullptr) return;
    peer* p = rb->recv_peer;
    refclock_state* pp = p->procptr;
    const auto t = scan_time_of_day(std::string_view(pp->a_lastcode, pp->lencode), 0);
    // Scanning only finds the fields, so their ranges are tested separately before the date
    // arithmetic uses them.
    if (!t || !valid_time_of_day(t->hour, t->minute, t->second)) {
        refclock_report(p, CEVNT_BADREPLY);
        return;
    }
    // No line end seen before it: the line has no on-time mark.
    if (lfp_is_zero(pp->last_rec)) return;
    time_t utc = 0;
    // The local date of the accepted time replaces up->date, so the stored date moves on at
    // midnight and the next line is placed on the new day.
    if (!dumbclock_utc(up->date, t->hour, t->minute, t->second, clock_time(), &utc) ||
        localtime_r(&utc, &up->date) == nullptr) {
        refclock_report(p, CEVNT_FAULT);
        return;
    }
    deliver_utc_sample(p, utc);
}

// The poll slot is null because the clock sends its lines unasked; samples are delivered from the
// receive function.
const refclock_driver refclock_dumbclock{
    dumbclock_start, dumbclock_shutdown, nullptr, nullptr, nullptr, nullptr, nullptr};
