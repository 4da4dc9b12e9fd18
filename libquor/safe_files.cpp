// Opening input and output files safely; see include/quor/safe_files.h.
#include "quor/safe_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "quor/msyslog.h"

namespace {

int fail_with(int fd, int err) {
    if (fd >= 0) close(fd);
    errno = err;
    return -1;
}

// Logs the refusal of a file that is no regular file; the errno it leaves.
int refuse_kind(const char* name, mode_t mode, const char* what) {
    msyslog(LOG_ERR, "%s %s: not a regular file but a %s, refused", what, name,
            file_kind_text(mode));
    return S_ISDIR(mode) ? EISDIR : EINVAL;
}

bool clear_nonblocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags != -1 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

FILE* stream_of(int fd, const char* mode) {
    if (fd < 0) return nullptr;
    FILE* fp = fdopen(fd, mode);
    if (fp == nullptr) fail_with(fd, errno);
    return fp;
}

// After an output open failed: a link or another kind of file in the
// place is said so; any other failure is the caller's to report.
int explain_output_failure(const char* name, const char* what) {
    const int err = errno;
    struct stat st {};
    if (lstat(name, &st) != 0 || S_ISREG(st.st_mode)) return err;
    if (S_ISLNK(st.st_mode)) {
        msyslog(LOG_ERR, "%s %s: a symbolic link, refused", what, name);
        return ELOOP;
    }
    return refuse_kind(name, st.st_mode, what);
}

} // namespace

const char* file_kind_text(mode_t mode) {
    if (S_ISREG(mode)) return "regular file";
    if (S_ISDIR(mode)) return "directory";
    if (S_ISFIFO(mode)) return "FIFO";
    if (S_ISCHR(mode)) return "character device";
    if (S_ISBLK(mode)) return "block device";
    if (S_ISSOCK(mode)) return "socket";
    if (S_ISLNK(mode)) return "symbolic link";
    return "file of unknown kind";
}

int open_input_file(const char* name, off_t max_size, const char* what) {
    struct stat st {};
    if (stat(name, &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) return fail_with(-1, refuse_kind(name, st.st_mode, what));
    // Without blocking: the name may have been replaced by a FIFO meanwhile.
    const int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    if (fstat(fd, &st) != 0) return fail_with(fd, errno);
    if (!S_ISREG(st.st_mode)) return fail_with(fd, refuse_kind(name, st.st_mode, what));
    if (max_size >= 0 && st.st_size > max_size) {
        msyslog(LOG_ERR, "%s %s: %lld octets, larger than %lld, refused", what, name,
                static_cast<long long>(st.st_size), static_cast<long long>(max_size));
        return fail_with(fd, EFBIG);
    }
    if (!clear_nonblocking(fd)) return fail_with(fd, errno);
    return fd;
}

FILE* fopen_input_file(const char* name, off_t max_size, const char* what) {
    return stream_of(open_input_file(name, max_size, what), "r");
}

int open_output_file(const char* name, output_mode how, mode_t mode, const char* what) {
    // Never O_TRUNC here: the checks come first. O_NONBLOCK keeps a FIFO
    // in the place from blocking the open.
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (how == output_mode::append) flags |= O_APPEND;
    const int fd = open(name, flags, mode);
    if (fd < 0) return fail_with(-1, explain_output_failure(name, what));
    struct stat st {};
    if (fstat(fd, &st) != 0) return fail_with(fd, errno);
    if (!S_ISREG(st.st_mode)) return fail_with(fd, refuse_kind(name, st.st_mode, what));
    if (how == output_mode::truncate) {
        if (st.st_uid != geteuid()) {
            msyslog(LOG_ERR, "%s %s: owned by uid %ld, not by uid %ld, refused", what, name,
                    static_cast<long>(st.st_uid), static_cast<long>(geteuid()));
            return fail_with(fd, EPERM);
        }
        if (st.st_nlink > 1) {
            msyslog(LOG_ERR, "%s %s: has %lu names (hard links), refused", what, name,
                    static_cast<unsigned long>(st.st_nlink));
            return fail_with(fd, EPERM);
        }
        if (ftruncate(fd, 0) != 0) return fail_with(fd, errno);
    }
    if (!clear_nonblocking(fd)) return fail_with(fd, errno);
    return fd;
}

FILE* fopen_output_file(const char* name, output_mode how, mode_t mode, const char* what) {
    return stream_of(open_output_file(name, how, mode, what),
                     how == output_mode::append ? "a" : "w");
}
