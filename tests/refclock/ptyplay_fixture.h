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
//
// Rules hold for the whole play:
//
//     on \x05 send {rmc} after 0.1  each time the driver writes 0x05, a reply
//                                   rendered when its last octet was read (+0.1 s)
//     on rts rise send {rmc}        each rise (or fall) of RTS or DTR in the modem
//                                   log, rendered at the log line's time
//
// and the line is checked and moved:
//
//     expect rts                     wait for a rise of RTS
//     expect line 9600 8N1 raw vmin 1 vtime 0    the slave's settings
//     at 3 dsr 1                     DSR (or DCD) as the modem shim shows it
//     at 5 close                     the pty hangs up and a fresh one is linked;
//                                    over TCP the connection ends
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fixture_template.h"

namespace rckit {

// What "expect line" wants of the line. A pty keeps the speed, the stop
// bits, canonical or raw input and VMIN/VTIME; it always shows 8 bits
// without parity, so those are kept here for the message only.
struct line_settings {
    long speed = 0;    // bits per second
    int data_bits = 8; // not checked
    char parity = 'N'; // not checked
    int stop_bits = 1;
    bool raw = false; // no ICANON
    int vmin = -1;    // -1: not checked
    int vtime = -1;
    std::string text; // as the fixture says it
};

struct fixture_step {
    enum class kind { send, expect, pps, end, expect_rts, expect_line, modem_input, close };
    kind what;
    double at = 0;             // seconds after the start (send, pps, end, modem_input, close)
    std::string bytes;         // expect
    send_template reply;       // send
    line_settings line_wanted; // expect_line
    int modem_bit = 0;         // modem_input: TIOCM_DSR or TIOCM_CD
    int level = 0;             // modem_input: 0 or 1
    int line = 0;              // where the fixture says it
};

struct fixture_rule {
    enum class trigger { bytes, rts_rise, rts_fall, dtr_rise, dtr_fall };
    trigger on = trigger::bytes;
    std::string bytes; // what the driver writes (trigger bytes)
    send_template reply;
    double after = 0; // seconds after the trigger
    int line = 0;
};

struct fixture {
    int64_t start = 0; // Unix seconds
    std::vector<fixture_step> steps;
    std::vector<fixture_rule> rules;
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

// The templates of a file that holds defines, includes, zones and
// comments alone (a driver's templates/<driver>.tpl), each in the zone in
// force where it is defined; none with the fault in *why. FILE names it
// for its includes and the messages.
std::optional<template_table> parse_templates(std::string_view text, std::string* why,
                                              const include_reader& reader = {},
                                              const std::string& file = "");

} // namespace rckit
