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

mode_t mode_arg(int flags, va_list ap) {
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode_t(va_arg(ap, int)) : 0;
}

} // namespace

extern "C" {

DIR* opendir(const char* name) {
    static auto real = next<DIR* (*)(const char*)>("opendir");
    note(name);
    return real(name);
}

int open(const char* name, int flags, ...) {
    static auto real = next<int (*)(const char*, int, ...)>("open");
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    if (flags & O_DIRECTORY) note(name);
    return real(name, flags, mode);
}

int open64(const char* name, int flags, ...) {
    static auto real = next<int (*)(const char*, int, ...)>("open64");
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    if (flags & O_DIRECTORY) note(name);
    return real(name, flags, mode);
}

int openat(int dirfd, const char* name, int flags, ...) {
    static auto real = next<int (*)(int, const char*, int, ...)>("openat");
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    if ((flags & O_DIRECTORY) && dirfd == AT_FDCWD) note(name);
    return real(dirfd, name, flags, mode);
}

int openat64(int dirfd, const char* name, int flags, ...) {
    static auto real = next<int (*)(int, const char*, int, ...)>("openat64");
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    if ((flags & O_DIRECTORY) && dirfd == AT_FDCWD) note(name);
    return real(dirfd, name, flags, mode);
}

} // extern "C"
