// Opening and setting up clock devices, and taking lines and raw octets
// out of the receive buffers read from them.
#include "refclock/refclock_lines.h"

#include <fcntl.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "ntp_io.h"
#include "ntp_peer.h"
#include "quor/globals.h"
#include "quor/msyslog.h"
#include "quor/recvbuff.h"
#include "quor/textconv.h"
#include "refclock/modem_lines.h"
#include "refclock/refclock_driver.h"

namespace {

constexpr std::size_t DRAIN_CHUNK = 128;
// A device that keeps talking while it is drained must not hold up the
// start: at most this many chunks (128 KiB) are thrown away.
constexpr int DRAIN_LIMIT = 1024;

// The line-discipline step: nothing to push on this platform.
int refclock_ioctl(int fd, unsigned lflags) {
    if (debug > 0) mprintf("refclock_ioctl: fd %d flags 0x%x\n", fd, lflags);
    return 1;
}

// Expects a non-blocking descriptor: with nothing left, read fails at once and the loop ends. On a
// blocking one it would wait for the clock to speak.
void drain_input(int fd) {
    char junk[DRAIN_CHUNK];
    for (int i = 0; i < DRAIN_LIMIT; ++i) {
        const ssize_t n = read(fd, junk, sizeof junk);
        // An interrupted read is tried again, but it counts toward the limit too.
        if (n > 0 || (n < 0 && errno == EINTR)) continue;
        break;
    }
}

// Step 2 of the set-up: the line's speed and character format.
void set_line_modes(int fd, termios& ttyb, unsigned speed, unsigned lflags) {
    // Changes only the caller's copy; refclock_setup writes it to the device after adding the
    // input mode.
    ttyb.c_iflag = IGNBRK | IGNPAR | ICRNL;
    ttyb.c_oflag = 0;
    ttyb.c_cflag =
        (lflags & LINE_7O1) ? (CS7 | PARENB | PARODD | CREAD | CLOCAL) : (CS8 | CREAD | CLOCAL);
    cfsetispeed(&ttyb, static_cast<speed_t>(speed));
    cfsetospeed(&ttyb, static_cast<speed_t>(speed));
    // Drops the control characters a previous user of the line left. This has to precede the raw
    // mode in refclock_setup, which sets VMIN in the same array.
    std::fill(std::begin(ttyb.c_cc), std::end(ttyb.c_cc), cc_t{0});
    int status = 0;
    if (modem_lines().get(fd, &status) < 0) {
        msyslog(LOG_ERR, "refclock_setup fd %d TIOCMGET: %m", fd);
        // Not knowing the modem lines is no failure: DSR then counts as down and CLOCAL stays set.
        status = 0;
    }
    if (debug > 0) mprintf("refclock_setup fd %d modem status: 0x%x\n", fd, status);
    // Both conditions are needed. Without CLOCAL the line depends on the carrier signal, so it is
    // dropped only on request and with a device that shows DSR.
    if ((status & MODEM_DSR) && (lflags & LINE_REMOTE))
        ttyb.c_cflag &= ~static_cast<tcflag_t>(CLOCAL);
}

void debug_line(const char* what, const recvbuf* rb, int count, const char* text) {
    if (debug < 2) return;
    mprintf("%s: fd %d time %s timecode %d %s\n", what, rb->fd,
            dolfptoa(rb->recv_time.seconds, rb->recv_time.fraction, 0, 6, 0), count, text);
}

} // namespace

int refclock_open(const char* dev, unsigned speed, unsigned lflags) {
    int fd = open(dev, O_RDWR | O_NONBLOCK | O_NOCTTY);
    if (fd == 0) {
        // A clock never gets descriptor 0.
        const int moved = dup(fd);
        // dup ran while descriptor 0 was still open, so it cannot have returned 0. errno is saved
        // across the close so that a failed dup is reported by the test below with its own reason.
        const int saved_errno = errno;
        close(fd);
        errno = saved_errno;
        fd = moved;
    }
    if (fd < 0) {
        const int saved_errno = errno;
        msyslog(LOG_ERR, "refclock_open %s: %m", dev);
        errno = saved_errno;
        return -1;
    }
    if (!refclock_setup(fd, speed, lflags) || !refclock_ioctl(fd, lflags)) {
        const int saved_errno = errno;
        close(fd);
        errno = saved_errno;
        return -1;
    }
    drain_input(fd);
    return fd;
}

int refclock_setup(int fd, unsigned speed, unsigned lflags) {
    termios ttyb{};
    if (tcgetattr(fd, &ttyb) < 0) {
        const int saved_errno = errno;
        msyslog(LOG_ERR, "refclock_setup fd %d tcgetattr: %m", fd);
        errno = saved_errno;
        return 0;
    }
    // Speed 0 skips the speed, the character format and the clearing of control characters; the
    // local mode below is set in either case.
    if (speed != 0) set_line_modes(fd, ttyb, speed, lflags);
    ttyb.c_lflag = ICANON;
    if (lflags & LINE_RAW) {
        ttyb.c_lflag = 0;
        // Also undoes the carriage return translation set by set_line_modes, so the driver gets
        // each octet as sent.
        ttyb.c_iflag = 0;
        ttyb.c_cc[VMIN] = 1;
    }
    // Comes after the raw step, which clears the local modes, so echo works in both modes.
    if (lflags & LINE_ECHO) ttyb.c_lflag |= ECHO;
    if (tcsetattr(fd, TCSANOW, &ttyb) < 0) {
        const int saved_errno = errno;
        msyslog(LOG_ERR, "refclock_setup fd %d TCSANOW: %m", fd);
        errno = saved_errno;
        return 0;
    }
    // A failed flush is logged but does not fail the set-up, since the modes are already in place.
    if (tcflush(fd, TCIOFLUSH) < 0) msyslog(LOG_ERR, "refclock_setup fd %d tcflush(): %m", fd);
    return 1;
}

int refclock_gtlin(const recvbuf* rb, std::span<char> line, lfp* ts) {
    if (line.empty()) return 0;
    // One place is held back for the closing NUL.
    const std::size_t room = line.size() - 1;
    // A negative length counts as empty, and one beyond the buffer is cut to its size.
    const auto length = static_cast<std::size_t>(std::clamp<int>(rb->recv_length, 0, RX_BUFF_SIZE));
    std::size_t placed = 0;
    for (std::size_t i = 0; i < length && placed < room; ++i) {
        // Clearing the top bit removes a parity bit: 0xB1 becomes 0x31, the digit 1. Line ends and
        // other control characters are then skipped, so the count returned can be smaller than the
        // number of octets received.
        const auto c = static_cast<char>(rb->recv_buffer[i] & 0x7f);
        if (c >= 0x20 && c < 0x7f) line[placed++] = c;
    }
    // Nothing placed: the previous line stays readable.
    if (placed > 0) line[placed] = '\0';
    *ts = rb->recv_time;
    debug_line("refclock_gtlin", rb, static_cast<int>(placed), placed > 0 ? line.data() : "");
    return static_cast<int>(placed);
}

int refclock_gtraw(const recvbuf* rb, std::span<char> line, lfp* ts) {
    if (line.empty()) return 0;
    const auto length = static_cast<std::size_t>(std::clamp<int>(rb->recv_length, 0, RX_BUFF_SIZE));
    const std::size_t n = std::min(line.size() - 1, length);
    std::copy_n(rb->recv_buffer, n, reinterpret_cast<unsigned char*>(line.data()));
    // Written even when nothing was received, so unlike refclock_gtlin this does not keep the
    // previous text.
    line[n] = '\0';
    *ts = rb->recv_time;
    debug_line("refclock_gtraw", rb, static_cast<int>(n), line.data());
    return static_cast<int>(n);
}

// Takes over the descriptor in both outcomes: on failure it is closed here, and a caller must not
// close it again.
bool refclock_add_line(peer* p, int fd, void (*receive)(recvbuf*)) {
    refclock_io& io = p->procptr->io;
    io.receive = receive;
    io.peer = p;
    io.read_size = 0;
    io.fd = fd;
    if (io_addclock(&io)) return true;
    close(fd);
    io.fd = -1;
    return false;
}
