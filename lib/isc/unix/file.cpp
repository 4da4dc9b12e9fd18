// File names, unique files and file attributes.
#include <isc/file.h>

#include <isc/assertions.h>
#include <isc/errno2result.h>
#include <isc/mem.h>
#include <isc/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// Builds temporary names, creates or renames files under unique names, and wraps calls such as
// stat, open and unlink so that their errno comes back as an isc_result_t. A unique name starts as
// a template whose trailing X characters are replaced at random from this list; while the name is
// taken, it is counted on through the same list. Whether a name is free is decided by the
// exclusive open or the link itself, not by an earlier test, so two processes cannot both win it.
// The templates are changed in place and hold the final name afterwards.
constexpr std::string_view alphnum =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Fills the trailing X characters with random characters; returns the first
// of them (the end of the text when there are none).
char* randomize_tail(char* templet) {
    // Walks back from the terminator, so only the unbroken run of X at the end changes: "aXb-XXX"
    // gets three new characters and keeps its first X.
    char* first = templet + strlen(templet);
    while (first > templet && first[-1] == 'X') {
        --first;
        uint32_t which;
        isc_random_get(&which);
        *first = alphnum[which % alphnum.size()];
    }
    return first;
}

// Counts the replaced characters on through the character list, carrying to the
// next position; false when every position has wrapped.
bool next_name(char* first) {
    // Works like an odometer whose fastest wheel is the leftmost one: "Aa" becomes "Ba", while
    // "9a" becomes "Ab", because 9 is the last character of the list and wraps to A with a carry.
    for (char* p = first; *p != '\0'; p++) {
        size_t at = alphnum.find(*p);
        if (at == std::string_view::npos || at + 1 == alphnum.size()) {
            *p = alphnum[0];
            continue;
        }
        *p = alphnum[at + 1];
        return true;
    }
    // An empty tail gets here at once, so a template without a trailing X is tried exactly once.
    return false;
}

// stat follows symbolic links, so the record describes the target and not the link.
isc_result_t file_stats(const char* file, struct stat* stats) {
    if (stat(file, stats) != 0) {
        return isc__errno2result(errno);
    }
    return ISC_R_SUCCESS;
}

} // namespace

isc_result_t isc_file_settime(const char* file, isc_time_t* time) {
    REQUIRE(file != 0 && time != 0);
    struct timeval times[2];
    times[0].tv_sec = static_cast<time_t>(isc_time_seconds(time));
    // A value that the cast leaves negative is refused, so that no date before 1970 is set.
    if (times[0].tv_sec < 0) {
        return ISC_R_RANGE;
    }
    // utimes takes microseconds, so the remainder is dropped: 1999 nanoseconds become 1.
    times[0].tv_usec = static_cast<suseconds_t>(isc_time_nanoseconds(time) / 1000);
    // The access time is set to the same moment as the modification time.
    times[1] = times[0];
    if (utimes(file, times) < 0) {
        return isc__errno2result(errno);
    }
    return ISC_R_SUCCESS;
}

isc_result_t isc_file_getmodtime(const char* file, isc_time_t* time) {
    REQUIRE(file != 0 && time != 0);
    struct stat stats;
    isc_result_t result = file_stats(file, &stats);
    if (result == ISC_R_SUCCESS) {
        // Only whole seconds are passed on, so a time stored by isc_file_settime can read back
        // slightly earlier. On failure the caller's time stays untouched.
        isc_time_set(time, static_cast<unsigned int>(stats.st_mtime), 0);
    }
    return result;
}

// Joins the directory of path to the last component of templet: "/var/run/a.pid" and "x/tmp-XX"
// give "/var/run/tmp-XX". A path without a slash gives the bare template name.
isc_result_t isc_file_template(const char* path, const char* templet, char* buf, size_t buflen) {
    REQUIRE(path != 0);
    REQUIRE(templet != 0);
    REQUIRE(buf != 0);
    if (const char* s = strrchr(templet, '/'); s != nullptr) {
        templet = s + 1;
    }
    size_t dirlen = 0;
    if (const char* s = strrchr(path, '/'); s != nullptr) {
        // Counts the slash too, so the copy below brings the separator along.
        dirlen = static_cast<size_t>(s - path) + 1;
    }
    size_t namelen = strlen(templet);
    // The extra 1 is the terminator. The test comes before the first write, so buf is unchanged
    // when the space is too small.
    if (dirlen + namelen + 1 > buflen) {
        return ISC_R_NOSPACE;
    }
    memcpy(buf, path, dirlen);
    memcpy(buf + dirlen, templet, namelen + 1);
    return ISC_R_SUCCESS;
}

// The name has 14 characters, so buf needs 15 bytes beyond the directory part.
isc_result_t isc_file_mktemplate(const char* path, char* buf, size_t buflen) {
    return isc_file_template(path, "tmp-XXXXXXXXXX", buf, buflen);
}

// *fp must be null on entry and is set only on success. The caller then owns the open stream and
// finds the chosen name in templet.
isc_result_t isc_file_openuniquemode(char* templet, int mode, FILE** fp) {
    REQUIRE(templet != 0);
    REQUIRE(fp != 0 && *fp == 0);
    if (*templet == '\0') {
        return ISC_R_FAILURE;
    }
    char* first = randomize_tail(templet);
    // A unique file is a private work file: never world-writable.
    mode_t create_mode = static_cast<mode_t>(mode) & ~static_cast<mode_t>(S_IWOTH);
    int fd;
    for (;;) {
        // O_EXCL makes the check for an existing name and the creation one step. EEXIST therefore
        // only means that the next name is due; any other error ends the search.
        fd = open(templet, O_RDWR | O_CREAT | O_EXCL, create_mode);
        if (fd >= 0) {
            break;
        }
        if (errno != EEXIST) {
            return isc__errno2result(errno);
        }
        if (!next_name(first)) {
            return ISC_R_FAILURE;
        }
    }
    FILE* f = fdopen(fd, "w+");
    if (f == nullptr) {
        // errno is converted first because remove and close may overwrite it.
        isc_result_t result = isc__errno2result(errno);
        (void)remove(templet);
        (void)close(fd);
        return result;
    }
    *fp = f;
    return ISC_R_SUCCESS;
}

// The called function strips S_IWOTH, so 0666 becomes 0664 before the umask applies.
isc_result_t isc_file_openunique(char* templet, FILE** fp) {
    return isc_file_openuniquemode(templet, 0666, fp);
}

isc_result_t isc_file_openuniqueprivate(char* templet, FILE** fp) {
    return isc_file_openuniquemode(templet, 0600, fp);
}

// Renames without ever replacing an existing file: link fails with EEXIST where rename would
// overwrite. Between link and unlink the file has both names, and both must lie on one file
// system, as for every hard link.
isc_result_t isc_file_renameunique(const char* file, char* templet) {
    REQUIRE(file != 0);
    REQUIRE(templet != 0);
    if (*templet == '\0') {
        return ISC_R_FAILURE;
    }
    char* first = randomize_tail(templet);
    while (link(file, templet) == -1) {
        if (errno != EEXIST) {
            return isc__errno2result(errno);
        }
        if (!next_name(first)) {
            return ISC_R_FAILURE;
        }
    }
    // ENOENT counts as success: the old name is already gone and the new one is in place.
    if (unlink(file) < 0 && errno != ENOENT) {
        return isc__errno2result(errno);
    }
    return ISC_R_SUCCESS;
}

isc_result_t isc_file_remove(const char* filename) {
    REQUIRE(filename != 0);
    if (unlink(filename) != 0) {
        return isc__errno2result(errno);
    }
    return ISC_R_SUCCESS;
}

// An existing newname is replaced, unlike in isc_file_renameunique.
isc_result_t isc_file_rename(const char* oldname, const char* newname) {
    REQUIRE(oldname != 0 && newname != 0);
    if (rename(oldname, newname) != 0) {
        return isc__errno2result(errno);
    }
    return ISC_R_SUCCESS;
}

// A size above the current length extends the file with zero bytes instead of cutting it.
isc_result_t isc_file_truncate(const char* filename, isc_offset_t size) {
    REQUIRE(filename != 0);
    if (truncate(filename, size) < 0) {
        return isc__errno2result(errno);
    }
    return ISC_R_SUCCESS;
}

// Each stat failure counts as absence, so a dangling symbolic link or an unsearchable directory
// also gives false.
bool isc_file_exists(const char* pathname) {
    REQUIRE(pathname != 0);
    struct stat stats;
    return stat(pathname, &stats) == 0;
}

isc_result_t isc_file_isplainfile(const char* filename) {
    REQUIRE(filename != 0);
    struct stat stats;
    if (stat(filename, &stats) == -1) {
        return isc__errno2result(errno);
    }
    return S_ISREG(stats.st_mode) ? ISC_R_SUCCESS : ISC_R_INVALIDFILE;
}

bool isc_file_isabsolute(const char* filename) {
    REQUIRE(filename != 0);
    return filename[0] == '/';
}

// Matches exactly "."; a spelling such as "./" gives false.
bool isc_file_iscurrentdir(const char* filename) {
    REQUIRE(filename != 0);
    return filename[0] == '.' && filename[1] == '\0';
}

bool isc_file_ischdiridempotent(const char* filename) {
    REQUIRE(filename != 0);
    return isc_file_isabsolute(filename) || isc_file_iscurrentdir(filename);
}

// The result points into filename and lives only as long as it does. "a/b" gives "b", and "a/"
// gives an empty string.
const char* isc_file_basename(const char* filename) {
    REQUIRE(filename != 0);
    const char* s = strrchr(filename, '/');
    return s == nullptr ? filename : s + 1;
}

isc_result_t isc_file_progname(const char* filename, char* buf, size_t buflen) {
    REQUIRE(filename != 0);
    REQUIRE(buf != 0);
    const char* base = isc_file_basename(filename);
    size_t len = strlen(base) + 1;
    if (len > buflen) {
        return ISC_R_NOSPACE;
    }
    // memmove allows buf to overlap filename, so a name can be shortened in place.
    memmove(buf, base, len);
    return ISC_R_SUCCESS;
}

// Puts the current directory in front of filename without resolving anything: in /tmp, "a/../b"
// gives "/tmp/a/../b".
isc_result_t isc_file_absolutepath(const char* filename, char* path, size_t pathlen) {
    REQUIRE(filename != 0);
    REQUIRE(path != 0);
    if (pathlen == 0) {
        return ISC_R_NOSPACE; // getcwd would call a buffer of no size invalid
    }
    if (getcwd(path, pathlen) == nullptr) {
        // getcwd reports a buffer that is too small as ERANGE, which is the same condition as the
        // length check below.
        return errno == ERANGE ? ISC_R_NOSPACE : isc__errno2result(errno);
    }
    size_t dirlen = strlen(path);
    // In the root directory getcwd already ends in a slash, so none is added. Elsewhere one is:
    // "/tmp" and "a" need 4 + 1 + 1 + 1 = 7 bytes.
    bool slash = dirlen == 0 || path[dirlen - 1] != '/';
    size_t namelen = strlen(filename);
    if (dirlen + (slash ? 1 : 0) + namelen + 1 > pathlen) {
        return ISC_R_NOSPACE;
    }
    if (slash) {
        path[dirlen++] = '/';
    }
    memcpy(path + dirlen, filename, namelen + 1);
    return ISC_R_SUCCESS;
}

// Opens an existing regular file for overwriting, or creates a missing one that only its owner can
// read and write. An existing file keeps its mode, as open applies the mode only on creation.
isc_result_t isc_file_safecreate(const char* filename, FILE** fp) {
    REQUIRE(filename != 0);
    REQUIRE(fp != 0 && *fp == 0);
    struct stat stats;
    int flags;
    if (stat(filename, &stats) == 0) {
        if (!S_ISREG(stats.st_mode)) {
            return ISC_R_INVALIDFILE;
        }
        // Without O_CREAT, a file that disappears after the stat makes the open fail.
        flags = O_WRONLY | O_TRUNC;
    } else if (errno == ENOENT) {
        // With O_EXCL, anything that appears under the name after the stat makes the open fail
        // instead of being opened.
        flags = O_WRONLY | O_CREAT | O_EXCL;
    } else {
        return isc__errno2result(errno);
    }
    int fd = open(filename, flags, S_IRUSR | S_IWUSR);
    if (fd == -1) {
        return isc__errno2result(errno);
    }
    FILE* f = fdopen(fd, "w");
    if (f == nullptr) {
        // Converted before close, which may change errno.
        isc_result_t result = isc__errno2result(errno);
        close(fd);
        return result;
    }
    *fp = f;
    return ISC_R_SUCCESS;
}

// *dirname is a newly allocated string that passes to the caller, while *basename points into
// path. "/a" gives "/" and "a", "b/c" gives "b" and "c", and "c" gives "." and "c".
isc_result_t isc_file_splitpath(isc_mem_t* mctx, const char* path, char** dirname,
                                const char** basename) {
    REQUIRE(mctx != 0);
    REQUIRE(path != 0);
    REQUIRE(dirname != 0 && basename != 0);
    std::string_view dir;
    const char* base;
    const char* slash = strrchr(path, '/');
    // The only slash is the leading one, so the text before it is empty and the root has to be
    // named explicitly.
    if (slash == path) {
        dir = "/";
        base = slash + 1;
    } else if (slash != nullptr) {
        dir = std::string_view(path, static_cast<size_t>(slash - path));
        base = slash + 1;
    } else {
        dir = ".";
        base = path;
    }
    // A path such as "a/" names no file. Testing before the allocation means there is nothing to
    // free and both outputs stay as they were.
    if (*base == '\0') {
        return ISC_R_INVALIDFILE;
    }
    char* copy = static_cast<char*>(isc_mem_allocate(dir.size() + 1));
    memcpy(copy, dir.data(), dir.size());
    copy[dir.size()] = '\0';
    *dirname = copy;
    *basename = base;
    return ISC_R_SUCCESS;
}
