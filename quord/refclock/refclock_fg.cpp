// Type 37, the Forum Graphic GPS dating station: each poll asks for the
// date and time with a request of raw octets, and the packed-decimal
// answer gives one sample, delivered at once.
#include "refclock/refclock_fg.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>

#include "ntp_io.h"
#include "ntp_peer.h"
#include "quor/globals.h"
#include "quor/msyslog.h"
#include "quor/recvbuff.h"
#include "refclock/refclock_drivers.h"
#include "refclock/refclock_filter.h"
#include "refclock/refclock_lines.h"

namespace {

constexpr int8_t FG_PRECISION = -10;
constexpr std::size_t FG_DECODED = 11; // octets from the DLE that the layouts read
constexpr int FG_POWER_UP_YEAR = 94;

fg_unit* unit_of(peer* p) {
    return static_cast<fg_unit*>(p->procptr->driver_unit);
}

bool send_request(int fd, const uint8_t (&head)[4]) {
    uint8_t request[FG_REQUEST] = {};
    std::copy(std::begin(head), std::end(head), request);
    return write(fd, request, sizeof request) == static_cast<ssize_t>(sizeof request);
}

// Two packed decimal digits; none when a half is no digit.
std::optional<int> bcd(uint8_t octet) {
    const int high = octet >> 4;
    const int low = octet & 0x0F;
    if (high > 9 || low > 9) return std::nullopt;
    return high * 10 + low;
}

struct fg_time {
    int year_digits, day, hour, minute, second, a, b;
};

// The fields of the answer starting at its DLE, in the normal or the
// shifted layout; none when an octet is not packed decimal.
std::optional<fg_time> read_layout(std::span<const uint8_t> d, bool shifted) {
    const std::size_t at = shifted ? 1 : 0; // the shifted layout lies one octet later
    const auto year = bcd(d[2]);
    const auto day_low = bcd(d[4]);
    const auto hour = shifted ? std::optional<int>(10) : bcd(d[5]);
    const auto minute = bcd(d[6 + at]);
    const auto second = bcd(d[7 + at]);
    const auto a = bcd(d[8 + at]);
    const int hundreds = d[3] & 0x0F;
    const int b = d[9 + at] >> 4;
    if (!year || !day_low || !hour || !minute || !second || !a || hundreds > 9 || b > 9)
        return std::nullopt;
    return fg_time{*year, hundreds * 100 + *day_low, *hour, *minute, *second, *a, b};
}

int fg_start(int unit, peer* p) {
    refclock_state* pp = p->procptr;
    char device[24];
    std::snprintf(device, sizeof device, "/dev/fgclock%d", unit);
    if (debug > 0) mprintf("starting FG with device %s\n", device);
    const int fd = refclock_open(device, B9600, LINE_CLK);
    if (fd <= 0) return 0;
    auto* up = new fg_unit{};
    if (!refclock_add_line(p, fd, fg_receive)) {
        delete up;
        return 0;
    }
    pp->driver_unit = up;
    p->precision = FG_PRECISION;
    pp->description = "Forum Graphic GPS dating station";
    pp->refid = refclock_refid("GPS");
    if (!fg_init(fd)) refclock_report(p, CEVNT_FAULT);
    return 1;
}

void fg_shutdown(int /*unit*/, peer* p) {
    refclock_state* pp = p->procptr;
    if (pp->io.fd != -1) io_closeclock(&pp->io);
    delete unit_of(p);
    pp->driver_unit = nullptr;
}

void fg_poll(int /*unit*/, peer* p) {
    refclock_state* pp = p->procptr;
    if (unit_of(p) == nullptr) return;
    if (send_request(pp->io.fd, fgdate))
        ++pp->polls;
    else
        refclock_report(p, CEVNT_FAULT);
    if (pp->lencode > 0) refclock_clockstats(p, pp->a_lastcode); // nothing decoded yet: no line
}

} // namespace

int fg_init(int fd) {
    return send_request(fd, fginit) ? 1 : 0;
}

void fg_receive(recvbuf* rb) {
    peer* p = rb->recv_peer;
    refclock_state* pp = p->procptr;
    fg_unit* up = unit_of(p);
    if (up == nullptr) return;
    if (up->answers == 0) {
        up->answers = 1; // the answer to the initialisation
        return;
    }
    const auto n = static_cast<std::size_t>(
        std::clamp<int>(rb->recv_length, 0, static_cast<int>(RX_BUFF_SIZE)));
    const std::span<const uint8_t> data(rb->recv_buffer, n);
    const auto dle = std::find(data.begin(), data.end(), FG_DLE);
    // Both layouts read up to 10 octets past the DLE.
    if (n < FG_ANSWER_MIN || dle == data.end() ||
        static_cast<std::size_t>(data.end() - dle) < FG_DECODED) {
        refclock_report(p, CEVNT_BADREPLY);
        return;
    }
    const std::span<const uint8_t> d = data.subspan(static_cast<std::size_t>(dle - data.begin()));
    if (bcd(d[2]) == FG_POWER_UP_YEAR) {
        refclock_report(p, CEVNT_BADREPLY);
        if (!fg_init(pp->io.fd)) refclock_report(p, CEVNT_FAULT);
        return;
    }
    const bool shifted = up->odd_hour_count > FG_ODD_HOURS && bcd(d[6]) == 10;
    const auto t = read_layout(d, shifted);
    if (!t) {
        refclock_report(p, CEVNT_BADREPLY);
        return;
    }
    pp->year = 1900 + (t->year_digits < 99 ? t->year_digits + 100 : t->year_digits);
    pp->day = t->day;
    pp->hour = t->hour;
    pp->minute = t->minute;
    pp->second = t->second;
    pp->nsec = t->a * 1000000 + t->b * 1000;
    if (pp->hour == 10 && pp->minute == 10) ++up->odd_hour_count;
    std::snprintf(pp->a_lastcode, sizeof pp->a_lastcode, "%d %d %d %d %d", pp->year, pp->day,
                  pp->hour, pp->minute, pp->second);
    pp->lencode = static_cast<int>(std::strlen(pp->a_lastcode));
    if (debug > 0)
        mprintf("fg: time is %04d/%03d %02d:%02d:%02d UTC\n", pp->year, pp->day, pp->hour,
                pp->minute, pp->second);
    pp->dispersion = 1e-5;
    pp->last_rec = rb->recv_time;
    // A refused sample is reported, and the samples waiting are handed on all the same.
    if (!refclock_process(pp)) refclock_report(p, CEVNT_BADTIME);
    pp->last_ref = pp->last_rec;
    refclock_receive(p);
}

const refclock_driver refclock_fg{fg_start, fg_shutdown, fg_poll, nullptr,
                                  nullptr,  nullptr,     nullptr};
