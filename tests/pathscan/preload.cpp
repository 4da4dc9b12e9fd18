// libpathscan.so: loaded with LD_PRELOAD, it writes one line to the file
// named by PATHSCAN_LOG for every directory of $PATH that the program
// opens (opendir, or open/openat with O_DIRECTORY): "PATHSCAN <dir>".
// Other calls pass through unchanged. A start-up test uses it to show that
// no program searches $PATH for itself.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Is dir one of the colon-separated entries of $PATH (a trailing slash
// aside)?
bool is_path_entry(const char* dir) {
    const char* path = std::getenv("PATH");
    if (dir == nullptr || path == nullptr) return false;
    size_t want = std::strlen(dir);
    while (want > 1 && dir[want - 1] == '/')
        --want;
    for (const char* p = path; *p != '\0';) {
        const char* end = std::strchr(p, ':');
        size_t len = end != nullptr ? size_t(end - p) : std::strlen(p);
        const size_t full = len;
        while (len > 1 && p[len - 1] == '/')
            --len;
        if (len == want && len > 0 && std::strncmp(p, dir, len) == 0) return true;
        if (end == nullptr) break;
        p += full + 1;
    }
    return false;
}

void note(const char* dir) {
    if (!is_path_entry(dir)) return;
    const char* log = std::getenv("PATHSCAN_LOG");
    if (log == nullptr) return;
    const int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    char line[4200];
    const int n = std::snprintf(line, sizeof line, "PATHSCAN %s\n", dir);
    if (n > 0) (void)!write(fd, line, size_t(n) < sizeof line ? size_t(n) : sizeof line - 1);
    close(fd);
}

template <typename Fn> Fn next(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

using open_fn = int (*)(const char*, int, ...);
using openat_fn = int (*)(int, const char*, int, ...);

// The mode argument is there only when the flags create a file.
#define MODE_ARG(flags, mode)                                                                      \
    mode_t mode = 0;                                                                               \
    if ((flags) & (O_CREAT | O_TMPFILE)) {                                                         \
        va_list ap;                                                                                \
        va_start(ap, flags);                                                                       \
        mode = mode_t(va_arg(ap, int));                                                            \
        va_end(ap);                                                                                \
    }

int forward_open(open_fn real, const char* name, int flags, mode_t mode) {
    if (flags & O_DIRECTORY) note(name);
    return real(name, flags, mode);
}

int forward_openat(openat_fn real, int dirfd, const char* name, int flags, mode_t mode) {
    if ((flags & O_DIRECTORY) && dirfd == AT_FDCWD) note(name);
    return real(dirfd, name, flags, mode);
}

} // namespace

extern "C" {

DIR* opendir(const char* name) {
    static auto real = next<DIR* (*)(const char*)>("opendir");
    note(name);
    return real(name);
}

int open(const char* name, int flags, ...) {
    static auto real = next<open_fn>("open");
    MODE_ARG(flags, mode)
    return forward_open(real, name, flags, mode);
}

int open64(const char* name, int flags, ...) {
    static auto real = next<open_fn>("open64");
    MODE_ARG(flags, mode)
    return forward_open(real, name, flags, mode);
}

int openat(int dirfd, const char* name, int flags, ...) {
    static auto real = next<openat_fn>("openat");
    MODE_ARG(flags, mode)
    return forward_openat(real, dirfd, name, flags, mode);
}

int openat64(int dirfd, const char* name, int flags, ...) {
    static auto real = next<openat_fn>("openat64");
    MODE_ARG(flags, mode)
    return forward_openat(real, dirfd, name, flags, mode);
}

} // extern "C"
