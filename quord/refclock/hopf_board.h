// The hopf 6039 PCI radio board as the driver sees it: its device, and
// the one control call that reads the board's time. Behind an interface so
// that tests give the driver records and failures without a board.
#pragma once

#include <cstdint>

inline constexpr unsigned long HOPF_CLOCK_GET_UTC = 0x20000;
inline constexpr const char HOPF_DEVICE[] = "/dev/hopf6039";

// The board's time record: nine ints in this order.
struct hopf_time_record {
    int year; // four digits
    int month;
    int wday;
    int mday;
    int hour;
    int minute;
    int second;
    int millisecond;
    int status;
};
inline constexpr int HOPF_RECORD_INTS = 9;
static_assert(sizeof(hopf_time_record) == HOPF_RECORD_INTS * sizeof(int));

class hopf_board {
  public:
    virtual ~hopf_board() = default;
    // The device opened for reading and writing, never created and never a
    // controlling terminal; -1 with errno set when it cannot be.
    virtual int open_device(const char* path) = 0;
    // HOPF_CLOCK_GET_UTC: 0 with *rec filled, or -1 with errno set.
    virtual int get_utc(int fd, hopf_time_record* rec) = 0;
    virtual void close_device(int fd) = 0;
};

// The board the driver uses: the system's unless a test put its own.
hopf_board& hopf_board_iface();
// nullptr: the system's again.
void set_hopf_board_iface(hopf_board* board);
