// A password prompt on the controlling terminal with echo turned off.
#include "quor/authreadkeys.h"

#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr std::size_t PASS_MAX = 256; // characters kept; the rest of the line is read and dropped
char passbuf[PASS_MAX + 1];

void write_all(int fd, const char* s, std::size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, s, n);
        if (w <= 0) return;
        s += w;
        n -= static_cast<std::size_t>(w);
    }
}

// Reads one line; false when nothing at all could be read.
bool read_secret_line(int fd) {
    std::size_t len = 0;
    bool any = false;
    char c = 0;
    while (read(fd, &c, 1) == 1) {
        any = true;
        if (c == '\n' || c == '\r') break;
        if (len < PASS_MAX) passbuf[len++] = c;
    }
    passbuf[len] = '\0';
    return any;
}

} // namespace

const char* getpassphrase(const char* prompt) {
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    const bool own_fd = fd >= 0;
    if (!own_fd) fd = STDIN_FILENO; // no terminal: read standard input, prompt on standard error
    const int out = own_fd ? fd : STDERR_FILENO;

    termios saved{};
    const bool is_tty = tcgetattr(fd, &saved) == 0;
    if (is_tty) {
        termios quiet = saved;
        quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHOE | ECHOK | ECHONL));
        quiet.c_lflag |= ICANON;
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    write_all(out, prompt, std::strlen(prompt));
    const bool got = read_secret_line(fd);
    if (is_tty) {
        tcsetattr(fd, TCSAFLUSH, &saved);
        write_all(out, "\n", 1);
    }
    if (own_fd) close(fd);
    return got ? passbuf : nullptr;
}

void getpass_clear() {
    explicit_bzero(passbuf, sizeof passbuf);
}
