// Directory handles and unique directories.
#include <isc/dir.h>

#include <isc/assertions.h>
#include <isc/errno2result.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

// Walks a directory through a handle structure the caller owns, and makes directories with unique
// names. isc_dir_init must come first, since the other handle calls check the magic number it
// sets; isc_dir_open then supplies the stream that read, reset and close require. Closing clears
// the stream but keeps the magic number, so the structure can be opened again.
// isc_dir_createunique needs no handle.
#define REQUIRE_VALID_DIR(d) REQUIRE((d) != 0 && (d)->magic == ISC_DIR_MAGIC)

namespace {

// Steps the replaced characters of a name on: a digit becomes 'a', a letter the
// next one, and 'z' wraps to 'a' with a carry. False when every position wrapped.
bool next_name(char* first) {
    for (char* p = first; *p != '\0'; p++) {
        if (isdigit(static_cast<unsigned char>(*p))) {
            *p = 'a';
        } else if (*p != 'z') {
            ++*p;
        } else {
            *p = 'a';
            // The carry moves to the right: "z0123" becomes "aa123".
            continue;
        }
        return true;
    }
    return false;
}

} // namespace

void isc_dir_init(isc_dir_t* dir) {
    REQUIRE(dir != 0);
    dir->entry.name[0] = '\0';
    dir->entry.length = 0;
    dir->dirname[0] = '\0';
    dir->handle = nullptr;
    dir->magic = ISC_DIR_MAGIC;
}

isc_result_t isc_dir_open(isc_dir_t* dir, const char* dirname) {
    REQUIRE_VALID_DIR(dir);
    REQUIRE(dirname != 0);
    size_t len = strlen(dirname);
    // sizeof counts the terminator, so three bytes beyond the name must fit.
    if (len + sizeof("/*") > sizeof(dir->dirname)) {
        return ISC_R_NOSPACE;
    }
    memcpy(dir->dirname, dirname, len);
    memcpy(dir->dirname + len, "/*", sizeof("/*"));
    dir->handle = opendir(dirname);
    if (dir->handle == nullptr) {
        return isc__errno2result(errno);
    }
    return ISC_R_SUCCESS;
}

isc_result_t isc_dir_read(isc_dir_t* dir) {
    REQUIRE_VALID_DIR(dir);
    REQUIRE(dir->handle != 0);
    struct dirent* entry = readdir(dir->handle);
    if (entry == nullptr) {
        return ISC_R_NOMORE;
    }
    size_t len = strlen(entry->d_name);
    // A length equal to the field size is refused too, as the terminator needs a byte.
    if (len >= sizeof(dir->entry.name)) {
        return ISC_R_UNEXPECTED;
    }
    memcpy(dir->entry.name, entry->d_name, len + 1);
    dir->entry.length = static_cast<unsigned int>(len);
    return ISC_R_SUCCESS;
}

isc_result_t isc_dir_reset(isc_dir_t* dir) {
    REQUIRE_VALID_DIR(dir);
    REQUIRE(dir->handle != 0);
    rewinddir(dir->handle);
    return ISC_R_SUCCESS;
}

void isc_dir_close(isc_dir_t* dir) {
    REQUIRE_VALID_DIR(dir);
    REQUIRE(dir->handle != 0);
    closedir(dir->handle);
    dir->handle = nullptr;
}

isc_result_t isc_dir_chdir(const char* dirname) {
    REQUIRE(dirname != 0);
    if (chdir(dirname) < 0) {
        return isc__errno2result(errno);
    }
    return ISC_R_SUCCESS;
}

isc_result_t isc_dir_chroot(const char* dirname) {
    REQUIRE(dirname != 0);
    return ISC_R_NOTIMPLEMENTED;
}

isc_result_t isc_dir_createunique(char* templet) {
    REQUIRE(templet != 0);
    // The trailing X characters take the process id, last digit last.
    char* first = templet + strlen(templet);
    unsigned long pid = static_cast<unsigned long>(getpid());
    // With process id 123, "tmpXXXXX" becomes "tmp00123".
    while (first > templet && first[-1] == 'X') {
        --first;
        *first = static_cast<char>('0' + pid % 10);
        pid /= 10;
    }
    for (;;) {
        // mkdir tests and claims the name in one step, so no other process can take it in between.
        if (mkdir(templet, 0700) == 0) {
            return ISC_R_SUCCESS;
        }
        if (errno != EEXIST) {
            return isc__errno2result(errno);
        }
        // Without a trailing X, first points at the terminator, so next_name fails at once and a
        // taken name is reported as EEXIST.
        if (!next_name(first)) {
            return isc__errno2result(EEXIST);
        }
    }
}
