// The in-process harness for reference-clock drivers: clock associations
// made as the configuration makes them, buffers handed to a driver's
// receive function with chosen receive times, the daemon's one-second
// timer and polls without the rest of the daemon, and recorders of what
// the framework hands on (samples to the clock filter, events,
// clockstats lines, poll updates). Device writes are read back through
// pty_device.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ntp_peer.h"
#include "quor/fixed_point.h"
#include "quor/sockaddr.h"
#include "refclock/refclock_driver.h"

namespace rckit {

struct recorded_sample {
    peer* p;
    double offset;
    double delay;
    double disp;
};
struct recorded_event {
    int code; // 0x8B clock event, 0x83 unreachable, 0x84 reachable ...
    peer* p;
    std::string text;
};
struct recorded_stats {
    sockaddr_u addr;
    std::string text;
};

// While one lives, the framework's results come here instead of the
// daemon's clock filter, event reporting and clockstats file; poll updates
// still reschedule (poll_update) and are recorded too.
class recorders {
  public:
    recorders();
    ~recorders();
    recorders(const recorders&) = delete;
    recorders& operator=(const recorders&) = delete;

    std::vector<recorded_sample> samples;
    std::vector<recorded_event> events;
    std::vector<recorded_stats> clockstats;
    std::vector<uint8_t> polls; // the poll exponent of each poll_update

    // Clock events (0x8B) with this text ("clk_no_reply" ...).
    int clock_events(std::string_view text) const;
    void clear();
};

// The associations, the clock framework and the system variables it reads
// back at their start: not synchronized, no system peer, current_time 0.
void reset_daemon();

struct clock_options {
    uint8_t minpoll = 4;
    uint8_t maxpoll = 0; // 0: as minpoll
    uint32_t mode = 0;   // the configuration's "mode"
    uint32_t flags = 0;  // association flags (FLAG_PREFER, FLAG_BURST ...)
};
// 127.127.type.unit.
sockaddr_u clock_address(int type, int unit);
// A configured clock association, its driver started; null when newpeer
// refused it.
peer* add_clock(int type, int unit, const clock_options& opts = {});

// An association and clock state of a type without its driver's start, to
// drive a driver's pieces alone (a look, a receive function). The state's
// driver_unit is the caller's to fill.
struct bare_clock {
    peer assoc{};
    refclock_state state{};
    explicit bare_clock(int type, int unit = 0);
    bare_clock(const bare_clock&) = delete;
    bare_clock& operator=(const bare_clock&) = delete;
};

// A buffer as the input handler hands it to the clock's receive function.
void inject(peer* p, std::span<const uint8_t> data, lfp stamp);
void inject(peer* p, std::string_view text, lfp stamp);

// Audio as an audio driver reads it: the octets (8000 a second, the first
// taken at `first`) cut into blocks of block_ms, each handed over as a
// receive buffer stamped at its last sample.
void inject_audio(peer* p, std::span<const uint8_t> samples, lfp first, int block_ms = 20);

// The daemon's timer for n seconds: current_time advances, every clock's
// timer runs, then the polls that are due.
void run_seconds(int n);

// The NTP time stamp of a Unix time.
lfp ntp_stamp(int64_t unix_seconds, long nsec = 0);

// Fudge settings as a configuration line gives them.
void fudge(peer* p, const clock_stat& in);

// A pseudo-terminal: a driver opens slave_path() as its device; what the
// driver writes is read back with written(), what the clock says goes in
// with send().
class pty_device {
  public:
    pty_device();
    ~pty_device();
    pty_device(const pty_device&) = delete;
    pty_device& operator=(const pty_device&) = delete;

    bool ok() const { return master_ >= 0; }
    const char* slave_path() const { return slave_path_; }
    int master() const { return master_; }
    void send(std::string_view bytes) const;
    // What the driver wrote since the last call (never waits).
    std::string written() const;

  private:
    int master_ = -1;
    int slave_ = -1; // kept open so that the line stays up between opens
    char slave_path_[64] = {};
};

} // namespace rckit
