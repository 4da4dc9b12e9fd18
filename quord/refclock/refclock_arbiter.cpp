// Type 11, the Arbiter 1088A/B GPS receiver. Each poll asks for the time
// quality and the status (and with flag4 the position), then lets the
// receiver broadcast its time code, takes one sample from a time code and
// stops the broadcast again.
#include "refclock/refclock_arbiter.h"

#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "ntp_io.h"
#include "ntp_peer.h"
#include "quor/globals.h"
#include "quor/msyslog.h"
#include "quor/recvbuff.h"
#include "refclock/refclock_drivers.h"
#include "refclock/refclock_filter.h"
#include "refclock/refclock_lines.h"
#include "refclock/timecode_scan.h"

namespace {

constexpr int8_t ARB_PRECISION = -20;
constexpr int ARB_TIMECODE_MIN = 24;   // characters of a time code
constexpr int ARB_QUALITY_AT = 22;     // where the time code gets the quality
constexpr double ARB_DISP_LIMIT = 1.5; // above: deliver at once

arb_unit* unit_of(peer* p) {
    return static_cast<arb_unit*>(p->procptr->driver_unit);
}

bool second_mode(const peer* p) {
    return p->ttl == 1;
}

// Commands are two letters without a terminator; only the poll's first
// one checks its write.
bool send_command(const refclock_state* pp, const char* cmd) {
    return write(pp->io.fd, cmd, 2) == 2;
}
void send_broadcast(peer* p) {
    send_command(p->procptr, second_mode(p) ? "O5" : "B5");
}
void send_stop(peer* p) {
    send_command(p->procptr, second_mode(p) ? "O0" : "B0");
}

// Appends text to the NUL-terminated buf of size cap, cut at its end.
void append_bounded(char* buf, std::size_t cap, std::string_view text) {
    const std::size_t used = std::strlen(buf);
    if (used + 1 >= cap) return;
    const std::size_t n = std::min(text.size(), cap - 1 - used);
    std::memcpy(buf + used, text.data(), n);
    buf[used + n] = '\0';
}

struct quality_row {
    char quality;
    double dispersion;
};
constexpr quality_row quality_table[] = {
    {'0', 1e-7}, {'4', 1e-6}, {'5', 1e-5}, {'6', 1e-4}, {'7', 1e-3},
    {'8', 1e-2}, {'9', 0.1},  {'A', 1.0},  {'B', 10.0},
};
constexpr double ARB_DISP_BAD = 16.0;

// A reply to one of the poll's commands: true when the line was one and
// is done with, false when it goes on as a time code (after DB, or any
// other line).
bool command_reply(peer* p, arb_unit* up, std::string_view line) {
    const std::string_view cmd = line.substr(0, 2);
    const std::string_view text = line.substr(2);
    const refclock_state* pp = p->procptr;
    if (cmd == "TQ") {
        up->quality = text[0];
        send_command(pp, "SR");
        return true;
    }
    if (cmd == "SR") {
        up->status[0] = '\0';
        append_bounded(up->status, sizeof up->status, text);
        if (pp->fudge_flags & CLK_FLAG4)
            send_command(pp, "LA");
        else
            send_broadcast(p);
        return true;
    }
    if (cmd == "LA") {
        up->position[0] = '\0';
        append_bounded(up->position, sizeof up->position, text);
        send_command(pp, "LO");
        return true;
    }
    if (cmd == "LO" || cmd == "LH" || cmd == "DB") {
        append_bounded(up->position, sizeof up->position, " ");
        append_bounded(up->position, sizeof up->position, text);
        if (cmd == "LO") {
            send_command(pp, "LH");
            return true;
        }
        if (cmd == "LH") {
            send_command(pp, "DB");
            return true;
        }
        refclock_clockstats(p, up->position);
        if (debug > 0) mprintf("arbiter: %s\n", up->position);
        send_broadcast(p);
    }
    return false;
}

// The time code into the clock's fields and a sample.
void take_timecode(peer* p, arb_unit* up, std::string_view line) {
    refclock_state* pp = p->procptr;
    std::size_t n = std::min(line.size(), sizeof pp->a_lastcode - 1);
    std::memcpy(pp->a_lastcode, line.data(), n);
    pp->a_lastcode[n] = '\0';
    pp->a_lastcode[ARB_QUALITY_AT] = up->quality;
    append_bounded(pp->a_lastcode, sizeof pp->a_lastcode, up->status);
    pp->lencode = static_cast<int>(std::strlen(pp->a_lastcode));

    long f[6] = {};
    if (scan_timecode(line, "%c%2d %3d %2d:%2d:%2d", f) < 6) {
        refclock_report(p, CEVNT_BADREPLY);
        send_stop(p);
        return;
    }
    pp->year = static_cast<int>(f[1]);
    pp->day = static_cast<int>(f[2]);
    pp->hour = static_cast<int>(f[3]);
    pp->minute = static_cast<int>(f[4]);
    pp->second = static_cast<int>(f[5]);

    pp->dispersion = ARB_DISP_BAD;
    bool known = false;
    for (const quality_row& row : quality_table)
        if (row.quality == up->quality) {
            pp->dispersion = row.dispersion;
            known = true;
        }
    if (up->quality == '0') pp->last_ref = pp->last_rec;
    if (!known) {
        refclock_report(p, up->quality == 'F' ? CEVNT_FAULT : CEVNT_BADREPLY);
        send_stop(p);
        return;
    }
    pp->leap = f[0] == ' ' ? LEAP_NONE : LEAP_ALARM;
    if (!refclock_process(pp))
        refclock_report(p, CEVNT_BADTIME);
    else if (p->dispersion > ARB_DISP_LIMIT)
        refclock_receive(p);
    send_stop(p);
}

int arb_start(int unit, peer* p) {
    refclock_state* pp = p->procptr;
    char device[20];
    std::snprintf(device, sizeof device, "/dev/gps%d", unit);
    const int fd = refclock_open(device, B9600, LINE_CLK);
    if (fd <= 0) return 0;
    auto* up = new arb_unit{};
    if (!refclock_add_line(p, fd, arb_receive)) {
        delete up;
        return 0;
    }
    pp->driver_unit = up;
    p->precision = ARB_PRECISION;
    pp->description = "Arbiter 1088A/B GPS Receiver";
    pp->refid = refclock_refid("GPS ");
    if (p->ttl > 1) {
        msyslog(LOG_NOTICE, "ARBITER: Invalid mode %u", p->ttl);
        io_closeclock(&pp->io);
        pp->io.fd = -1;
        delete up;
        pp->driver_unit = nullptr;
        return 0;
    }
    if (debug > 0) mprintf("arbiter: mode = %u.\n", p->ttl);
    send_stop(p);
    return 1;
}

void arb_shutdown(int /*unit*/, peer* p) {
    refclock_state* pp = p->procptr;
    if (pp->io.fd != -1) io_closeclock(&pp->io);
    delete unit_of(p);
    pp->driver_unit = nullptr;
}

void arb_poll(int /*unit*/, peer* p) {
    refclock_state* pp = p->procptr;
    arb_unit* up = unit_of(p);
    if (up == nullptr) return;
    ++pp->polls;
    up->line_count = 0;
    if (!send_command(pp, "TQ")) refclock_report(p, CEVNT_FAULT);
    if (pp->ring_put == pp->ring_get) {
        refclock_report(p, CEVNT_TIMEOUT);
        return;
    }
    refclock_receive(p);
    refclock_clockstats(p, pp->a_lastcode);
    if (debug > 0) mprintf("arbiter: timecode %d %s\n", pp->lencode, pp->a_lastcode);
}

} // namespace

void arb_receive(recvbuf* rb) {
    peer* p = rb->recv_peer;
    refclock_state* pp = p->procptr;
    arb_unit* up = unit_of(p);
    if (up == nullptr) return;
    char buf[BMAX];
    lfp stamp{};
    const int n = refclock_gtlin(rb, buf, &stamp);
    if (n <= 0) return;
    pp->last_rec = up->last_stamp;
    up->last_stamp = stamp;
    if (n < 3) return;
    const std::string_view line(buf, static_cast<std::size_t>(n));
    if (up->line_count == 0 && command_reply(p, up, line)) return;
    ++up->line_count;
    if (up->line_count < 2 || n < ARB_TIMECODE_MIN) return;
    take_timecode(p, up, line);
}

const refclock_driver refclock_arbiter{arb_start, arb_shutdown, arb_poll, nullptr,
                                       nullptr,   nullptr,      nullptr};
