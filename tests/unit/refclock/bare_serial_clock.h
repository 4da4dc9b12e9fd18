// A driver's pieces on a bare clock whose device is a pty opened as the
// driver opens it: what the driver writes is read back, buffers are handed
// to its receive function with chosen receive times, and the framework's
// results are recorded. Time is a simulated clock at 2027-01-15 08:00:00.
#pragma once

#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "harness.h"
#include "ntp_proto_settings.h"
#include "quor/clock_iface.h"
#include "quor/globals.h"
#include "refclock/refclock_lines.h"
#include "sim_clock.h"

inline constexpr int64_t BARE_START = 1800000000; // 2027-01-15 08:00:00 UTC

template <typename Unit> class bare_serial_clock {
  public:
    simclock::sim_clock clock{static_cast<double>(BARE_START)};
    rckit::recorders rec;
    rckit::bare_clock clk;
    rckit::pty_device dev;
    Unit& up = *new Unit{};
    refclock_state& pp = clk.state;
    peer* p = &clk.assoc;

    bare_serial_clock(int type, void (*receive)(recvbuf*), unsigned lflags) : clk{type} {
        set_clock_iface(&clock);
        rckit::reset_daemon();
        sys_precision = -20;
        EXPECT_TRUE(dev.ok());
        line_fd_ = refclock_open(dev.slave_path(), B9600, lflags);
        EXPECT_GT(line_fd_, 0);
        pp.io.fd = line_fd_;
        pp.io.receive = receive;
        pp.driver_unit = &up;
    }
    ~bare_serial_clock() {
        debug = 0;
        delete &up;
        pp.driver_unit = nullptr;
        if (line_fd_ >= 0) close(line_fd_);
        rckit::reset_daemon();
        set_clock_iface(nullptr);
    }
    bare_serial_clock(const bare_serial_clock&) = delete;
    bare_serial_clock& operator=(const bare_serial_clock&) = delete;

    // The octets handed over as received at START + seconds.
    void feed(std::string_view bytes, double seconds) {
        const auto whole = static_cast<int64_t>(seconds);
        rckit::inject(
            p, bytes,
            rckit::ntp_stamp(BARE_START + whole, static_cast<long>((seconds - whole) * 1e9)));
    }
    std::string written() const { return dev.written(); }
    // The newest stored sample, seconds.
    double last_sample() const { return pp.samples[pp.ring_put]; }
    bool stored() const { return pp.ring_put != pp.ring_get; }
    bool logged(std::string_view text) const {
        for (const auto& s : rec.clockstats)
            if (s.text == text) return true;
        return false;
    }

  private:
    int line_fd_ = -1;
};
