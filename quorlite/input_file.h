// Opening the files the client reads (key file, KoD database).
#pragma once

#include "quor/safe_files.h"

// Opens path for reading without waiting on a FIFO's writer. Only regular
// files of at most 16 MiB and the null device are read: anything else is
// refused with a log line (libquor's fopen_input_file) and gives null with
// errno EISDIR (a folder), EINVAL (another kind of file) or EFBIG.
// The refusal line names the file as what ("key file", ...).
file_ptr open_input_file(const char* path, const char* what);
