// Type 10, the Austron 2201A GPS receiver. Each poll asks for the time of
// coincidence; with flag4 each time code is followed by one statistics
// command, whose answer lines join the time code in one clockstats line,
// written when the next time code comes.
#include "refclock/refclock_as2201.h"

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
#include "quor/systime.h"
#include "refclock/refclock_drivers.h"
#include "refclock/refclock_filter.h"
#include "refclock/refclock_lines.h"
#include "refclock/timecode_scan.h"

namespace {

constexpr int8_t AS2201_PRECISION = -20;
constexpr int AS2201_TIMECODE_MIN = 19;
constexpr char AS2201_REQUEST[] = "\r*toc\r";

as2201_unit* unit_of(peer* p) {
    return static_cast<as2201_unit*>(p->procptr->driver_unit);
}

// Appends text to the statistics line when it fits; false when it does not.
bool stats_append(as2201_unit* up, std::string_view text) {
    if (up->stats_end + text.size() > AS2201_STATS_ROOM) return false;
    std::memcpy(up->stats + up->stats_end, text.data(), text.size());
    up->stats_end += text.size();
    up->stats[up->stats_end] = '\0';
    return true;
}
void stats_clear(as2201_unit* up) {
    up->stats_end = 0;
    up->stats[0] = '\0';
}

// After a time code: the next statistics command, when it still fits the line.
void next_command(const refclock_state* pp, as2201_unit* up) {
    const std::string_view cmd = as2201_stat_command[up->command_index];
    const std::string_view shown = cmd.substr(0, cmd.size() - 1); // without its CR
    if (up->stats_end + 1 + shown.size() > AS2201_STATS_ROOM) return;
    stats_append(up, " ");
    stats_append(up, shown);
    [[maybe_unused]] const ssize_t n = write(pp->io.fd, cmd.data(), cmd.size());
    up->command_index = (up->command_index + 1) % AS2201_COMMANDS;
}

void take_timecode(peer* p, as2201_unit* up, std::string_view line) {
    refclock_state* pp = p->procptr;
    // The character after the year is ':' when synchronized, another
    // character (such as '?') when not; the fields are read either way.
    long f[7] = {};
    if (line.size() < AS2201_TIMECODE_MIN ||
        scan_timecode(line, "%2d%c%3d:%2d:%2d:%2d.%3ld", f) < 7) {
        refclock_report(p, CEVNT_BADREPLY);
        return;
    }
    pp->year = static_cast<int>(f[0]);
    pp->day = static_cast<int>(f[2]);
    pp->hour = static_cast<int>(f[3]);
    pp->minute = static_cast<int>(f[4]);
    pp->second = static_cast<int>(f[5]);
    pp->nsec = static_cast<int32_t>(f[6] * 1000000);
    pp->leap = f[1] == ':' ? LEAP_NONE : LEAP_ALARM;
    if (!refclock_process(pp)) {
        refclock_report(p, CEVNT_BADTIME);
        return;
    }
    if (!stats_append(up, line)) return;
    if (pp->fudge_flags & CLK_FLAG4) next_command(pp, up);
}

int as2201_start(int unit, peer* p) {
    refclock_state* pp = p->procptr;
    char device[20];
    std::snprintf(device, sizeof device, "/dev/gps%d", unit);
    const int fd = refclock_open(device, B9600, LINE_CLK);
    if (fd <= 0) return 0;
    auto* up = new as2201_unit{};
    if (!refclock_add_line(p, fd, as2201_receive)) {
        delete up;
        return 0;
    }
    pp->driver_unit = up;
    p->precision = AS2201_PRECISION;
    pp->description = "Austron 2201A GPS Receiver";
    pp->refid = refclock_refid("GPS");
    stats_clear(up);
    up->command_index = 0;
    return 1;
}

void as2201_shutdown(int /*unit*/, peer* p) {
    refclock_state* pp = p->procptr;
    if (pp->io.fd != -1) io_closeclock(&pp->io);
    delete unit_of(p);
    pp->driver_unit = nullptr;
}

void as2201_poll(int /*unit*/, peer* p) {
    refclock_state* pp = p->procptr;
    if (unit_of(p) == nullptr) return;
    constexpr std::size_t len = sizeof AS2201_REQUEST - 1;
    if (write(pp->io.fd, AS2201_REQUEST, len) == static_cast<ssize_t>(len)) {
        ++pp->polls;
        if (!(pp->fudge_flags & CLK_FLAG2)) get_systime(&pp->last_rec);
    } else {
        refclock_report(p, CEVNT_FAULT);
    }
    if (pp->ring_put == pp->ring_get) {
        refclock_report(p, CEVNT_TIMEOUT);
        return;
    }
    refclock_receive(p);
}

} // namespace

void as2201_receive(recvbuf* rb) {
    peer* p = rb->recv_peer;
    refclock_state* pp = p->procptr;
    as2201_unit* up = unit_of(p);
    if (up == nullptr) return;
    lfp stamp{};
    pp->lencode = refclock_gtlin(rb, pp->a_lastcode, &stamp);
    if (debug > 0) mprintf("gps: timecode %d %d %s\n", up->lines_left, pp->lencode, pp->a_lastcode);
    if (pp->lencode == 0) return;
    if (pp->fudge_flags & CLK_FLAG2) pp->last_rec = stamp;
    const std::string_view line(pp->a_lastcode, static_cast<std::size_t>(pp->lencode));
    if (up->lines_left > 0) {
        --up->lines_left;
        if (up->stats_end + 1 + line.size() <= AS2201_STATS_ROOM) {
            stats_append(up, " ");
            stats_append(up, line);
        }
        return;
    }
    if (line.size() == 1) {
        // The count of answer lines; anything but a digit counts none.
        if (line[0] >= '0' && line[0] <= '9') up->lines_left = line[0] - '0';
        return;
    }
    if (up->stats_end > 0) { // the first time code has no line before it
        refclock_clockstats(p, up->stats);
        if (debug > 0) mprintf("gps: stat %s\n", up->stats);
    }
    stats_clear(up);
    take_timecode(p, up, line);
}

const refclock_driver refclock_as2201{as2201_start, as2201_shutdown, as2201_poll, nullptr,
                                      nullptr,      nullptr,         nullptr};
