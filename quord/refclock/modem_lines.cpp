// The device's own modem-control ioctls.
#include "refclock/modem_lines.h"

namespace {

class device_modem final : public modem_iface {
  public:
    int get(int fd, int* bits) override { return ioctl(fd, TIOCMGET, bits); }
    // The request takes the mask by address and changes only the lines set in it, leaving the
    // others alone.
    int raise(int fd, int bits) override { return ioctl(fd, TIOCMBIS, &bits); }
    int drop(int fd, int bits) override { return ioctl(fd, TIOCMBIC, &bits); }
};

device_modem device_lines;
modem_iface* current = &device_lines;

} // namespace

modem_iface& modem_lines() {
    return *current;
}

// Only the pointer is kept, so the caller's object must outlive its installation.
void set_modem_iface(modem_iface* m) {
    current = m != nullptr ? m : &device_lines;
}
