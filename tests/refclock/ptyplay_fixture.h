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
// A send is a template (fixture_template.h): it may carry fields of the
// moment it leaves at, bcd(...) and checksums.
//
//     define rmc ${mark}GPRMC,{hour}{minute}{second}*{xor:hex}\r\n
//     include nmea.tpl               defines kept in a file of their own
//     zone -05:00                    sends after this render local time
//     at 2 send {rmc}
//
// An included file holds defines, includes, zones and comments; its name
// is taken beside the including file, else in the kit's templates folder.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fixture_template.h"

namespace rckit {

struct fixture_step {
    enum class kind { send, expect, pps, end };
    kind what;
    double at = 0;       // seconds after the start (send, pps, end)
    std::string bytes;   // expect
    send_template reply; // send
    int line = 0;        // where the fixture says it
};

struct fixture {
    int64_t start = 0; // Unix seconds
    std::vector<fixture_step> steps;
};

// Reads an included file: NAME as the include names it, FROM the file
// that includes it ("" for the fixture given as text). Fills *path (for
// the fault messages and the includes it makes) and *text; false with the
// reason in *text when it cannot.
using include_reader = std::function<bool(const std::string& name, const std::string& from,
                                          std::string* path, std::string* text)>;
// Reads from the file system: NAME beside FROM (or as it stands when
// absolute), else in templates_dir.
include_reader file_include_reader(const std::string& templates_dir);

// The octets an escaped text stands for; none when an escape is broken.
std::optional<std::string> unescape(std::string_view text);
// The text with every octet outside 0x20..0x7e (and the backslash) escaped.
std::string escape(std::string_view bytes);
// The fixture, or none with the line and the fault in *why ("line 3: ...",
// "FILE line 3: ..." inside an included file). FILE names the fixture for
// its includes; without a reader an include is a fault.
std::optional<fixture> parse_fixture(std::string_view text, std::string* why,
                                     const include_reader& reader = {},
                                     const std::string& file = "");

} // namespace rckit
