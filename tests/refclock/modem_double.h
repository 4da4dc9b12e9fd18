// A stand-in for a serial line's modem-control lines: answers a driver's
// reads of DSR from a status the test sets, and records every change of
// RTS and DTR with the time it was made (the clock interface's, so a
// simulated clock gives simulated times).
#pragma once

#include <cerrno>
#include <ctime>
#include <map>
#include <vector>

#include "quor/clock_iface.h"
#include "refclock/modem_lines.h"

namespace rckit {

class modem_double final : public modem_iface {
  public:
    struct change {
        int fd;
        int bits;    // the output lines after the change
        timespec at; // CLOCK_REALTIME of the clock interface
    };

    modem_double() { set_modem_iface(this); }
    ~modem_double() override { set_modem_iface(nullptr); }
    modem_double(const modem_double&) = delete;
    modem_double& operator=(const modem_double&) = delete;

    // DSR as the line shows it; a failing read gives errno fail_errno.
    bool dsr = false;
    int fail_errno = 0;
    std::vector<change> changes;

    int get(int fd, int* bits) override {
        if (fail_errno != 0) {
            errno = fail_errno;
            return -1;
        }
        *bits = lines_[fd] | (dsr ? MODEM_DSR : 0);
        return 0;
    }
    int raise(int fd, int bits) override { return set(fd, lines_[fd] | (bits & outputs)); }
    int drop(int fd, int bits) override { return set(fd, lines_[fd] & ~bits); }
    int lines(int fd) const {
        const auto it = lines_.find(fd);
        return it == lines_.end() ? 0 : it->second;
    }

  private:
    static constexpr int outputs = MODEM_RTS | MODEM_DTR;
    std::map<int, int> lines_;

    int set(int fd, int bits) {
        if (fail_errno != 0) {
            errno = fail_errno;
            return -1;
        }
        if (bits == lines_[fd]) return 0;
        lines_[fd] = bits;
        timespec now{};
        sys_clock_iface().clock_gettime(CLOCK_REALTIME, &now);
        changes.push_back({fd, bits, now});
        return 0;
    }
};

} // namespace rckit
