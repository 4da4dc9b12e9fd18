// Opening the files the client reads.
#include "input_file.h"

#include <sys/stat.h>

#include "quor/safe_files.h"

namespace {

// The null device is the one device read (an empty KoD database); any
// other, such as /dev/zero, would never end.
bool is_null_device(const char* path) {
    struct stat st {};
    struct stat null_st {};
    return stat(path, &st) == 0 && S_ISCHR(st.st_mode) && stat("/dev/null", &null_st) == 0 &&
           st.st_rdev == null_st.st_rdev;
}

} // namespace

file_ptr open_input_file(const char* path, const char* what) {
    if (is_null_device(path)) return file_ptr(std::fopen(path, "r"));
    return file_ptr(fopen_input_file(path, MAX_KEY_FILE_SIZE, what));
}
