// Opening the files the client reads (key file, KoD database).
#pragma once

#include <cstdio>
#include <memory>

struct file_close {
    void operator()(FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_close>;

// Opens path for reading without waiting on a FIFO's writer. Only regular
// files and character devices (/dev/null) are read: anything else gives
// null with errno EISDIR (a folder) or EINVAL.
file_ptr open_input_file(const char* path);
