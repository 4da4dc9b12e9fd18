// Type 38, hopf Elektronik receivers on a serial line: the unit record,
// the time line's decoding and the receive function that tests and the
// fuzz target drive alone.
#pragma once

#include <optional>
#include <string_view>

struct recvbuf;

struct hopfser_unit {
    int take_next; // a poll came: the next line is decoded
};

// The fields of a time line.
struct hopf_line {
    int status, weekday, hour, minute, second, mday, month, year;
};
// The line's eight fields when each is there and in its range.
std::optional<hopf_line> hopf_read_line(std::string_view line);

// One line from the receiver.
void hopfserial_receive(recvbuf* rb);
