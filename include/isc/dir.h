// Reading directories and making unique ones.
#pragma once

#include <isc/result.h>

#include <cstdint>
#include <dirent.h>

inline constexpr uint32_t ISC_DIR_MAGIC = 0x4449522aU; // "DIR*"
inline constexpr unsigned int ISC_DIR_NAMEMAX = 256;
inline constexpr unsigned int ISC_DIR_PATHMAX = 1024;

struct isc_direntry {
    char name[ISC_DIR_NAMEMAX]; // the current entry, NUL-terminated
    unsigned int length;
};
typedef struct isc_direntry isc_direntry_t;

struct isc_dir {
    uint32_t magic;
    isc_direntry_t entry;
    char dirname[ISC_DIR_PATHMAX]; // the directory name followed by "/*"
    DIR* handle;
};
typedef struct isc_dir isc_dir_t;

void isc_dir_init(isc_dir_t* dir);
isc_result_t isc_dir_open(isc_dir_t* dir, const char* dirname);
// ISC_R_NOMORE after the last entry.
isc_result_t isc_dir_read(isc_dir_t* dir);
isc_result_t isc_dir_reset(isc_dir_t* dir);
void isc_dir_close(isc_dir_t* dir);
isc_result_t isc_dir_chdir(const char* dirname);
isc_result_t isc_dir_chroot(const char* dirname);
// Replaces the trailing X characters of templet and creates that directory.
isc_result_t isc_dir_createunique(char* templet);
