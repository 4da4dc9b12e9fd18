// libmodemshim.so: loaded with LD_PRELOAD into a daemon whose clock
// devices are ptys, it answers the modem-control ioctls that ptys refuse
// (TIOCMGET, TIOCMSET, TIOCMBIS, TIOCMBIC) from a state of its own per pty
// and logs every change of RTS or DTR, one line each, to the file named by
// QUOR_MODEM_LOG:
//
//     1800000012.250000 /dev/pts/3 RTS 1 DTR 0
//
// (the system clock: the simulated one when that is preloaded as well).
// The input lines of /dev/pts/N are read at each TIOCMGET from
// $QUOR_MODEM_INPUTS/ptsN ("DSR 1 DCD 0", which ptyplay's "at S dsr" steps
// write); without that file DSR shows up when QUOR_MODEM_DSR is 1. Other
// ioctls, and these on devices that answer them, go to the system as they
// are.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "modem_log.h"

namespace {

using ioctl_fn = int (*)(int, unsigned long, ...);

constexpr unsigned PTY_SLAVE_MAJOR_FIRST = 136; // Unix98 pty slaves: 136 to 143
constexpr unsigned PTY_SLAVE_MAJOR_LAST = 143;
constexpr int SLOTS = 64;

struct line_state {
    dev_t rdev;
    int bits;
};
line_state lines[SLOTS];
int used;

ioctl_fn real_ioctl() {
    static ioctl_fn fn = reinterpret_cast<ioctl_fn>(dlsym(RTLD_NEXT, "ioctl"));
    return fn;
}

bool pty_slave(int fd, dev_t* rdev) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    const unsigned maj = major(st.st_rdev);
    *rdev = st.st_rdev;
    return maj >= PTY_SLAVE_MAJOR_FIRST && maj <= PTY_SLAVE_MAJOR_LAST;
}

line_state* state_of(dev_t rdev) {
    for (int i = 0; i < used; ++i)
        if (lines[i].rdev == rdev) return &lines[i];
    if (used == SLOTS) return nullptr;
    lines[used] = {rdev, 0};
    return &lines[used++];
}

void log_change(int fd, int bits) {
    const char* path = std::getenv("QUOR_MODEM_LOG");
    if (path == nullptr || *path == '\0') return;
    char name[64] = "?";
    if (ttyname_r(fd, name, sizeof name) != 0) std::strcpy(name, "?");
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    char line[160];
    const int n = std::snprintf(line, sizeof line, "%lld.%06ld %s RTS %d DTR %d\n",
                                static_cast<long long>(t.tv_sec), t.tv_nsec / 1000, name,
                                (bits & TIOCM_RTS) ? 1 : 0, (bits & TIOCM_DTR) ? 1 : 0);
    const int out = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) return;
    (void)!write(out, line, static_cast<std::size_t>(n));
    close(out);
}

// DSR and DCD as the test wants them shown.
int input_lines(int fd) {
    const char* dsr = std::getenv("QUOR_MODEM_DSR");
    int inputs = dsr != nullptr && std::strcmp(dsr, "1") == 0 ? TIOCM_DSR : 0;
    const char* dir = std::getenv("QUOR_MODEM_INPUTS");
    char name[64];
    constexpr const char* prefix = "/dev/pts/";
    if (dir == nullptr || *dir == '\0' || ttyname_r(fd, name, sizeof name) != 0 ||
        std::strncmp(name, prefix, std::strlen(prefix)) != 0)
        return inputs;
    char path[512];
    std::snprintf(path, sizeof path, "%s/pts%s", dir, name + std::strlen(prefix));
    const int in = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (in < 0) return inputs;
    char text[32];
    const ssize_t n = read(in, text, sizeof text);
    close(in);
    if (n <= 0) return inputs;
    const auto lines = rckit::parse_modem_inputs({text, static_cast<std::size_t>(n)});
    if (!lines) return inputs;
    return (lines->dsr ? TIOCM_DSR : 0) | (lines->dcd ? TIOCM_CD : 0);
}

int answer(int fd, unsigned long request, int* arg) {
    dev_t rdev{};
    if (arg == nullptr || !pty_slave(fd, &rdev)) return -1;
    line_state* ls = state_of(rdev);
    if (ls == nullptr) return -1;
    constexpr int outputs = TIOCM_RTS | TIOCM_DTR;
    int bits = ls->bits;
    switch (request) {
    case TIOCMGET:
        *arg = ls->bits | input_lines(fd);
        return 0;
    case TIOCMSET:
        bits = *arg & outputs;
        break;
    case TIOCMBIS:
        bits |= *arg & outputs;
        break;
    case TIOCMBIC:
        bits &= ~*arg;
        break;
    default:
        return -1;
    }
    if (bits != ls->bits) {
        ls->bits = bits;
        log_change(fd, bits);
    }
    return 0;
}

} // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    const int rc = real_ioctl()(fd, request, arg);
    if (rc == 0) return rc;
    const bool modem =
        request == TIOCMGET || request == TIOCMSET || request == TIOCMBIS || request == TIOCMBIC;
    if (!modem || (errno != ENOTTY && errno != EINVAL)) return rc;
    const int saved = errno;
    if (answer(fd, request, static_cast<int*>(arg)) == 0) return 0;
    errno = saved;
    return rc;
}
