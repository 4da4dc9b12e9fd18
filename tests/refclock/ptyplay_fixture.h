// The fixtures ptyplay plays: a start time, then timed steps.
//
//     # a comment
//     start 2027-01-15T08:00:00Z     the moment the fixture was recorded at
//     at 1.5 send $GPRMC,...\r\n     octets to the driver, 1.5 s after the start
//     expect \x10\x03                wait for the driver to write these octets
//     pps 2                          a PPS edge 2 s after the start
//     at 30 end                      stay until then (else the last step ends it)
//
// Octets are written as they stand, with \r, \n, \t, \\ and \xHH escapes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rckit {

struct fixture_step {
    enum class kind { send, expect, pps, end };
    kind what;
    double at = 0;     // seconds after the start (send, pps, end)
    std::string bytes; // send, expect
};

struct fixture {
    int64_t start = 0; // Unix seconds
    std::vector<fixture_step> steps;
};

// The octets an escaped text stands for; none when an escape is broken.
std::optional<std::string> unescape(std::string_view text);
// The text with every octet outside 0x20..0x7e (and the backslash) escaped.
std::string escape(std::string_view bytes);
// The fixture, or none with the line and the fault in *why.
std::optional<fixture> parse_fixture(std::string_view text, std::string* why);

} // namespace rckit
