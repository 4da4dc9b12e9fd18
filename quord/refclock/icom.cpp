// The CI-V frame: pad, preamble, radio, controller, command 5 (set
// frequency), the frequency in BCD, end of message.
#include "refclock/icom.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint8_t PAD = 0xFF;
constexpr uint8_t PREAMBLE = 0xFE;
constexpr uint8_t CONTROLLER = 0xE0;
constexpr uint8_t SET_FREQUENCY = 0x05;
constexpr uint8_t END_OF_MESSAGE = 0xFD;
constexpr int HEADER = 6;       // pad, preamble (2), radio, controller, command
constexpr double MAX_HZ = 1e15; // well past any radio, well inside the text below
constexpr int RADIO_735 = 0x04; // takes four frequency octets

int fail_closing(int fd) {
    // close may overwrite errno, so the value of the call that failed is kept for the caller.
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
}

} // namespace

int icom_init(const char* device, unsigned speed, int /*trace*/) {
    const int fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    termios t{};
    if (tcgetattr(fd, &t) < 0) return fail_closing(fd);
    t.c_iflag = 0;
    t.c_oflag = 0;
    // The B1200 given here is replaced by the two cfset calls below; CLOCAL makes the line ignore
    // modem status.
    t.c_cflag = B1200 | CS8 | CLOCAL; // no CREAD: the radio is only written
    t.c_lflag = 0;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 5;
    cfsetispeed(&t, static_cast<speed_t>(speed));
    cfsetospeed(&t, static_cast<speed_t>(speed));
    if (tcsetattr(fd, TCSANOW, &t) < 0) return fail_closing(fd);
    return fd;
}

int doublefreq(double freq, std::span<uint8_t> out, int len) {
    if (!std::isfinite(freq) || freq < 0 || freq >= MAX_HZ || len < 0 ||
        out.size() < static_cast<std::size_t>(len) + 1)
        return -1;
    // Negative zero passes the range check above, and its printed minus sign would be packed as if
    // it were a digit.
    if (freq == 0) freq = 0; // no "-0"
    char digits[24];
    const int n = std::snprintf(digits, sizeof digits, "%.0f", freq);
    // Each octet holds two digits, so 4 octets reach 99999999 Hz and 5 reach 9999999999 Hz.
    if (n <= 0 || n > 2 * len) return -1;
    int k = 0;
    // Pairs are taken from the right end, and an odd leading digit gets a zero above it: 7074000
    // becomes 00 40 07 07, then a zero octet when len is 5.
    for (int i = n - 1; i >= 0; i -= 2) {
        const int low = digits[i] - '0';
        const int high = i > 0 ? digits[i - 1] - '0' : 0;
        out[static_cast<std::size_t>(k++)] = static_cast<uint8_t>((high << 4) | low);
    }
    while (k < len)
        out[static_cast<std::size_t>(k++)] = 0;
    out[static_cast<std::size_t>(k)] = END_OF_MESSAGE;
    return len + 1;
}

int icom_freq(int fd, int id, double freq) {
    // The limit of 127 keeps the address octet clear of CONTROLLER and of the framing values 0xFD
    // to 0xFF.
    if (id < 0 || id > 127) return 1;
    uint8_t frame[ICOM_FRAME_MAX] = {PAD,        PREAMBLE,     PREAMBLE, static_cast<uint8_t>(id),
                                     CONTROLLER, SET_FREQUENCY};
    const int octets = id == RADIO_735 ? 4 : 5;
    // Rounding in doublefreq absorbs small errors of the product. Five frequency octets and the
    // end mark fill the frame exactly: 6 + 6 = 12.
    const int n = doublefreq(freq * 1e6, std::span(frame).subspan(HEADER), octets);
    if (n < 0) return 1;
    const auto size = static_cast<std::size_t>(HEADER + n);
    // The descriptor is non-blocking, so a write can be cut short; that counts as failure and the
    // rest is not sent.
    return write(fd, frame, size) == static_cast<ssize_t>(size) ? 0 : 1;
}
