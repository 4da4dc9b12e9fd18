// CI-V framing: pads (0xFF) between frames, a frame from two preamble
// octets (0xFE 0xFE) to the end marker (0xFD): radio, controller, command,
// then for command 5 the frequency in BCD, two digits an octet, the low
// octet first.
#include "icom_radio.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cmath>

#include "harness.h"

namespace rckit {

namespace {

constexpr uint8_t PAD = 0xFF;
constexpr uint8_t PREAMBLE = 0xFE;
constexpr uint8_t END = 0xFD;
constexpr uint8_t CONTROLLER = 0xE0;
constexpr uint8_t SET_FREQUENCY = 0x05;
constexpr std::size_t LONGEST = 16; // no frame of this kind is longer

} // namespace

bool icom_radio::poll(const pty_device& line) {
    return take(line.written());
}

bool icom_radio::take(std::string_view octets) {
    const double before = hz_;
    const std::size_t frames_before = frames_.size();
    for (const char ch : octets) {
        const auto c = static_cast<uint8_t>(ch);
        if (pending_.empty()) {
            if (c == PREAMBLE)
                pending_.push_back(ch);
            else if (c != PAD)
                ++refused_; // noise between frames
            continue;
        }
        pending_.push_back(ch);
        if (c == END) {
            frame_end();
            pending_.clear();
        } else if (pending_.size() > LONGEST) {
            ++refused_;
            pending_.clear();
        }
    }
    return frames_.size() != frames_before && hz_ != before;
}

void icom_radio::frame_end() {
    // FE FE radio controller command digits... FD
    const std::string& f = pending_;
    const auto at = [&](std::size_t i) { return static_cast<uint8_t>(f[i]); };
    const std::size_t digits = f.size() >= 6 ? f.size() - 6 : 0;
    if (f.size() < 6 || at(1) != PREAMBLE || at(3) != CONTROLLER || at(4) != SET_FREQUENCY ||
        (digits != 4 && digits != 5)) {
        ++refused_;
        return;
    }
    double hz = 0;
    double scale = 1;
    for (std::size_t i = 5; i < 5 + digits; ++i) {
        const int low = at(i) & 0xF;
        const int high = at(i) >> 4;
        if (low > 9 || high > 9) {
            ++refused_;
            return;
        }
        hz += (low + 10 * high) * scale;
        scale *= 100;
    }
    frames_.push_back({at(2), hz, f});
    if (at(2) == radio_) hz_ = hz;
}

int icom_radio::channel() const {
    static constexpr double channels[] = {2.5e6, 5e6, 10e6, 15e6, 20e6};
    for (int i = 0; i < 5; ++i)
        if (std::abs(hz_ - channels[i]) < 0.5) return i;
    return -1;
}

std::size_t fill_pty_output(const pty_device& line) {
    const int fd = open(line.slave_path(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 0;
    // Raw first, as the driver sets it: a change of the line's settings
    // after the fill would otherwise make room again.
    termios t{};
    if (tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
    }
    std::size_t total = 0;
    const char block[256] = {};
    for (int i = 0; i < 100000; ++i) { // bounded: a pty takes a few kilobytes
        const ssize_t n = write(fd, block, sizeof block);
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
    }
    // A short tail the last block did not fit.
    for (int i = 0; i < 256; ++i) {
        if (write(fd, block, 1) != 1) break;
        ++total;
    }
    close(fd);
    return total;
}

} // namespace rckit
