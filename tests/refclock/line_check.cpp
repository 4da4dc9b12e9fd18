// Reading back a line's settings for "expect line".
#include "line_check.h"

#include <array>
#include <cstdio>
#include <utility>

namespace rckit {

namespace {

// Translates a termios into line_settings, tests one set of settings against another, and prints a
// set as text. settings_of walks this table because a speed_t code need not equal its rate in bits
// per second; a code without an entry leaves the default speed. The three functions share no
// state.
constexpr std::array<std::pair<speed_t, long>, 31> speeds{{
    {B50, 50},
    {B75, 75},
    {B110, 110},
    {B134, 134},
    {B150, 150},
    {B200, 200},
    {B300, 300},
    {B600, 600},
    {B1200, 1200},
    {B1800, 1800},
    {B2400, 2400},
    {B4800, 4800},
    {B9600, 9600},
    {B19200, 19200},
    {B38400, 38400},
    {B57600, 57600},
    {B115200, 115200},
    {B230400, 230400},
    {B460800, 460800},
    {B500000, 500000},
    {B576000, 576000},
    {B921600, 921600},
    {B1000000, 1000000},
    {B1152000, 1152000},
    {B1500000, 1500000},
    {B2000000, 2000000},
    {B2500000, 2500000},
    {B3000000, 3000000},
    {B3500000, 3500000},
    {B4000000, 4000000},
    {B0, 0},
}};

} // namespace

line_settings settings_of(const termios& t) {
    line_settings l;
    const speed_t code = cfgetospeed(&t);
    for (const auto& [c, bps] : speeds)
        if (c == code) l.speed = bps;
    // CSIZE masks a field of several bits, so the masked value is compared whole; CS8 lands in the
    // default.
    switch (t.c_cflag & CSIZE) {
    case CS5:
        l.data_bits = 5;
        break;
    case CS6:
        l.data_bits = 6;
        break;
    case CS7:
        l.data_bits = 7;
        break;
    default:
        l.data_bits = 8;
        break;
    }
    // PARODD counts only together with PARENB: set alone it still gives 'N'.
    l.parity = (t.c_cflag & PARENB) == 0 ? 'N' : (t.c_cflag & PARODD) != 0 ? 'O' : 'E';
    l.stop_bits = (t.c_cflag & CSTOPB) != 0 ? 2 : 1;
    l.raw = (t.c_lflag & ICANON) == 0;
    l.vmin = t.c_cc[VMIN];
    l.vtime = t.c_cc[VTIME];
    return l;
}

// The arguments are not interchangeable: a negative vmin or vtime is a wildcard in want but an
// ordinary value in have.
bool line_meets(const line_settings& have, const line_settings& want) {
    return have.speed == want.speed && have.stop_bits == want.stop_bits && have.raw == want.raw &&
           (want.vmin < 0 || have.vmin == want.vmin) &&
           (want.vtime < 0 || have.vtime == want.vtime);
}

std::string describe_line(const line_settings& l) {
    char text[96];
    std::snprintf(text, sizeof text, "%ld %d%c%d %s vmin %d vtime %d", l.speed, l.data_bits,
                  l.parity, l.stop_bits, l.raw ? "raw" : "canonical", l.vmin, l.vtime);
    return text;
}

} // namespace rckit
