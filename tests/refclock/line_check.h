// ptyplay's "expect line": the settings a driver gave its line, read back
// from the pty's slave, against those the fixture wants.
#pragma once

#include <termios.h>

#include <string>

#include "ptyplay_fixture.h"

namespace rckit {

// The line's settings (speed 0 for a speed code not in the table).
line_settings settings_of(const termios& t);
// Whether have meets want: speed, stop bits, raw or canonical input, and
// VMIN and VTIME where want gives them. Data bits and parity are not
// compared: a pty shows 8 bits without parity whatever was set.
bool line_meets(const line_settings& have, const line_settings& want);
// "9600 8N1 raw vmin 1 vtime 0".
std::string describe_line(const line_settings& l);

} // namespace rckit
