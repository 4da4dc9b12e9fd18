// Messages of a Motorola Oncore receiver as it frames them ("@@", two
// identifier octets, payload, XOR checksum, CR LF), each at the length
// the receiver gives its kind: the simulator's answers and the in-process
// tests' input.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace rckit::oncore {

// The receiver's length for a message kind ("Ea" 76 ...), 0 when unknown.
std::size_t message_length(std::string_view id);
// A framed message of that kind: payload octets from octet 4 on, padded
// with zeros (or cut) to its length. An unknown kind gets payload as given.
std::string message(std::string_view id, std::string_view payload = {});
// The checksum octet of a command or message body (identifier on).
uint8_t checksum(std::string_view body);
// A command as the driver frames it.
std::string command(std::string_view body);

// An identification text: the model text at octet 160 ("R5122U...",
// "P273T12..."), the firmware version at 83 and revision at 111, lines
// ended by CR LF.
std::string identification(std::string_view model, int version, int revision);

struct utc {
    int year = 2027, month = 1, day = 15, hour = 8, minute = 0, second = 0;
};
// The UTC date and time of a Unix second.
utc utc_of(int64_t unix_seconds);

// A position/status message for a channel count (6 Ba, 8 Ea, 12 Ha).
struct posn {
    int channels = 8;
    utc when;
    uint8_t status = 0x20;    // 6/8: receiver status (0x01 bad almanac, 0x08 0D ...)
    uint8_t status_hi = 0xe0; // 12: octet 129 (fix mode in the top three bits)
    uint8_t status_lo = 0x00; // 12: octet 130 (0x80 bad almanac, 0x10 survey ...)
    uint8_t antenna = 0;      // 0 OK .. 3
    uint8_t utc_flags = 0;    // 12: octet 141
    int dop = 12;             // tenths
    int visible = 9, tracked = 8;
    int32_t lat = 0, lon = 0, height = 0; // mas, mas, cm
};
std::string position(const posn& p);

// A TRAIM message (6 Bn, 8 En, 12 Hn): reject the solution, or its sawtooth.
std::string traim(int channels, bool reject, int8_t sawtooth, uint16_t sigma = 20);
// The self-test answer (6 Ca, 8 Fa, 12 Ia): passed, or a failure code.
std::string self_test(int channels, uint8_t failure, uint8_t antenna = 0);
// The leap-second message: current and future leap counts, the change's date.
std::string leap_message(int now, int future, int year, int month, int day);
// Satellite broadcast data: the leap page (subframe 4, page 18) and the
// week page (subframe 1) at a time of week.
std::string broadcast_leap(int leap_now, int week_leap, int day_leap, int leap_future);
std::string broadcast_week(int week, int day_of_week);

} // namespace rckit::oncore
