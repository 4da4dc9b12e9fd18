// The hopf board through the device's control call.
#include "refclock/hopf_board.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

class system_hopf_board final : public hopf_board {
  public:
    int open_device(const char* path) override {
        return open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    }
    int get_utc(int fd, hopf_time_record* rec) override {
        // The board fills nine ints; they are taken over one by one.
        int raw[HOPF_RECORD_INTS] = {};
        if (ioctl(fd, HOPF_CLOCK_GET_UTC, raw) < 0) return -1;
        *rec = hopf_time_record{raw[0], raw[1], raw[2], raw[3], raw[4],
                                raw[5], raw[6], raw[7], raw[8]};
        return 0;
    }
    void close_device(int fd) override { close(fd); }
};

system_hopf_board system_board;
hopf_board* current_board = &system_board;

} // namespace

hopf_board& hopf_board_iface() {
    return *current_board;
}

void set_hopf_board_iface(hopf_board* board) {
    current_board = board != nullptr ? board : &system_board;
}
