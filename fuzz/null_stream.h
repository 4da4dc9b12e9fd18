// A stream that takes every write and keeps nothing, with no system call
// behind it: the formatting of what a display prints is fuzzed, not the
// writing of it.
#pragma once

#include <cstdio>

#include <sys/types.h>

inline FILE* null_stream() {
    cookie_io_functions_t io{};
    io.write = [](void*, const char*, size_t size) -> ssize_t {
        return static_cast<ssize_t>(size);
    };
    return fopencookie(nullptr, "w", io);
}
