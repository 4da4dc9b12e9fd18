// Kernel PPS devices and the edge files of tests.
#include "refclock/pps_source.h"

#include <fcntl.h>
#include <linux/pps.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t EDGE_TEXT_MAX = 64; // far more than three numbers need

bool is_kernel_pps(int fd) {
    int caps = 0;
    return ioctl(fd, PPS_GETCAP, &caps) == 0;
}

// Asks the kernel to capture assert edges; a device opened read-only, or
// one that captures them already, keeps what it has.
void kernel_capture_assert(int fd) {
    pps_kparams params{};
    if (ioctl(fd, PPS_GETPARAMS, &params) != 0 || (params.mode & PPS_CAPTUREASSERT)) return;
    params.mode |= PPS_CAPTUREASSERT;
    (void)ioctl(fd, PPS_SETPARAMS, &params);
}

int kernel_fetch(int fd, pps_edge* edge) {
    pps_fdata data{};
    data.timeout.flags = 0; // a zero timeout: never waits
    int rc;
    do {
        rc = ioctl(fd, PPS_FETCH, &data);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return -1;
    edge->sequence = data.info.assert_sequence;
    edge->sec = data.info.assert_tu.sec;
    edge->nsec = data.info.assert_tu.nsec;
    return 0;
}

// The pty's edge file, when tests asked for them.
bool pty_edge_path(int fd, char (&path)[128]) {
    const char* dir = std::getenv("QUOR_TEST_PPS_DIR");
    if (dir == nullptr || *dir == '\0' || !isatty(fd)) return false;
    char name[64];
    if (ttyname_r(fd, name, sizeof name) != 0) return false;
    constexpr std::string_view prefix = "/dev/pts/";
    const std::string_view tty(name);
    if (!tty.starts_with(prefix) || tty.size() == prefix.size()) return false;
    const int n = std::snprintf(path, sizeof path, "%s/pts%s", dir, name + prefix.size());
    return n > 0 && static_cast<std::size_t>(n) < sizeof path;
}

int read_edge_text(int fd, pps_edge* edge) {
    char text[EDGE_TEXT_MAX];
    ssize_t n;
    do {
        n = pread(fd, text, sizeof text, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return -1;
    if (n == 0) {
        *edge = pps_edge{}; // no edge yet
        return 0;
    }
    const auto parsed = parse_pps_edge(std::string_view(text, static_cast<std::size_t>(n)));
    if (!parsed) {
        errno = EINVAL;
        return -1;
    }
    *edge = *parsed;
    return 0;
}

int pty_fetch(const char* path, pps_edge* edge) {
    // Opened as what it must be: no link, no FIFO that could hold us up.
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) return -1;
        *edge = pps_edge{}; // no edge yet
        return 0;
    }
    struct stat st {};
    int rc = -1;
    if (fstat(fd, &st) != 0)
        rc = -1;
    else if (!S_ISREG(st.st_mode))
        errno = EINVAL;
    else
        rc = read_edge_text(fd, edge);
    const int saved_errno = errno;
    close(fd);
    errno = saved_errno;
    return rc;
}

template <typename T> bool take_number(std::string_view& s, T* out) {
    const auto* end = s.data() + s.size();
    const auto [p, ec] = std::from_chars(s.data(), end, *out);
    if (ec != std::errc{} || p == s.data()) return false;
    s.remove_prefix(static_cast<std::size_t>(p - s.data()));
    return true;
}

bool take_blanks(std::string_view& s) {
    const std::size_t n = s.find_first_not_of(" \t");
    if (n == 0) return false;
    s.remove_prefix(n == std::string_view::npos ? s.size() : n);
    return true;
}

} // namespace

std::optional<pps_edge> parse_pps_edge(std::string_view s) {
    pps_edge e{};
    if (s.ends_with('\n')) s.remove_suffix(1);
    if (!take_number(s, &e.sequence) || !take_blanks(s) || !take_number(s, &e.sec) ||
        !take_blanks(s) || !take_number(s, &e.nsec) || !s.empty())
        return std::nullopt;
    if (e.nsec < 0 || e.nsec > 999999999) return std::nullopt;
    return e;
}

int pps_source_open(int fd, pps_source* src) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return -1;
    src->fd = fd;
    if (S_ISREG(st.st_mode)) {
        src->how = pps_source::kind::edge_file;
        return 0;
    }
    if (S_ISCHR(st.st_mode) && is_kernel_pps(fd)) {
        src->how = pps_source::kind::kernel;
        kernel_capture_assert(fd);
        return 0;
    }
    if (pty_edge_path(fd, src->path)) {
        src->how = pps_source::kind::pty_file;
        return 0;
    }
    errno = ENOTTY;
    return -1;
}

int pps_source_fetch(const pps_source& src, pps_edge* edge) {
    switch (src.how) {
    case pps_source::kind::kernel:
        return kernel_fetch(src.fd, edge);
    case pps_source::kind::edge_file:
        return read_edge_text(src.fd, edge);
    case pps_source::kind::pty_file:
        return pty_fetch(src.path, edge);
    }
    errno = EINVAL;
    return -1;
}
