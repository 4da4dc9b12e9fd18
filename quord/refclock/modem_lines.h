// The modem-control lines of a serial device (DSR in; RTS and DTR out),
// behind one small interface so that tests can watch what a driver does
// to them: the device's own ioctls unless a test installs another.
#pragma once

#include <sys/ioctl.h>

inline constexpr int MODEM_DSR = TIOCM_DSR;
inline constexpr int MODEM_RTS = TIOCM_RTS;
inline constexpr int MODEM_DTR = TIOCM_DTR;

class modem_iface {
  public:
    virtual ~modem_iface() = default;
    // The line's status bits (TIOCMGET); 0 or -1 with errno.
    virtual int get(int fd, int* bits) = 0;
    // Raises (TIOCMBIS) or drops (TIOCMBIC) the given output lines.
    virtual int raise(int fd, int bits) = 0;
    virtual int drop(int fd, int bits) = 0;
};

modem_iface& modem_lines();
// Null puts the device's own back.
void set_modem_iface(modem_iface* m);
