// Files opened as what they must be. Every file a program reads as input
// (configuration, keys, leap seconds, drift) must be a regular file of a
// sane size; every file it writes (pid, log, statistics, drift) is opened
// without following a symbolic link in its place. A refusal is logged at
// once with a line naming the file and what was found there; the caller
// then reports its own failure as it does for any open error.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

// A stream closed when it goes out of scope.
struct file_close {
    void operator()(FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_close>;

// A descriptor (-1 for none) closed when it goes out of scope.
struct fd_closer {
    int fd;
    explicit fd_closer(int d) : fd(d) {}
    fd_closer(const fd_closer&) = delete;
    fd_closer& operator=(const fd_closer&) = delete;
    ~fd_closer() {
        if (fd >= 0) ::close(fd);
    }
};

// Size limits of the input files (octets).
constexpr off_t MAX_CONFIG_FILE_SIZE = off_t{16} << 20; // configuration and include files
constexpr off_t MAX_KEY_FILE_SIZE = off_t{16} << 20;
constexpr off_t MAX_LEAP_FILE_SIZE = off_t{1} << 20;
constexpr off_t NO_SIZE_LIMIT = -1; // the reader itself reads only a bounded part

// Opens name for reading when it is a regular file of at most max_size
// octets (a symbolic link to one is fine). A directory, FIFO, device or
// socket is refused without being opened, so nothing blocks and no device
// is touched; a larger file is refused without being read. On a refusal
// the line is "<what> <name>: ..., refused" and errno is EISDIR (a
// directory), EINVAL (another kind of file) or EFBIG (too large); other
// failures leave the errno of stat or open and log nothing. -1 on failure.
int open_input_file(const char* name, off_t max_size, const char* what);
// The same as a stream for reading; null on failure.
FILE* fopen_input_file(const char* name, off_t max_size, const char* what);

enum class output_mode {
    append,  // written at the end; the file is kept
    truncate // emptied, but only after the checks below
};

// Opens name for writing, created with mode (less the umask) when it is
// missing. A symbolic link in its place is never followed, and whatever
// stands there must be a regular file: anything else is refused with a
// line naming the file (errno ELOOP for a link, EINVAL for another kind).
// A file to be emptied must also be owned by this process's user and have
// no second name (hard link), since it may be someone else's file put
// there; it is truncated only once that is known (errno EPERM otherwise).
// -1 on failure.
int open_output_file(const char* name, output_mode how, mode_t mode, const char* what);
// The same as a stream ("a" or "w"); null on failure.
FILE* fopen_output_file(const char* name, output_mode how, mode_t mode, const char* what);

// The kind of file a mode says ("directory", "FIFO", "character device",
// "block device", "socket", "symbolic link", "regular file").
const char* file_kind_text(mode_t mode);
