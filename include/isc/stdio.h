// Standard I/O streams with result codes instead of errno.
#pragma once

#include <isc/result.h>

#include <cstddef>
#include <cstdio>

isc_result_t isc_stdio_open(const char* filename, const char* mode, FILE** fp);
isc_result_t isc_stdio_close(FILE* f);
isc_result_t isc_stdio_seek(FILE* f, long offset, int whence);
// Fewer items than asked: ISC_R_EOF at the end of the stream, else the errno code.
isc_result_t isc_stdio_read(void* ptr, size_t size, size_t nmemb, FILE* f, size_t* nret);
isc_result_t isc_stdio_write(const void* ptr, size_t size, size_t nmemb, FILE* f, size_t* nret);
isc_result_t isc_stdio_flush(FILE* f);
// A descriptor that cannot be synced (EINVAL, ENOTSUP) counts as synced.
isc_result_t isc_stdio_sync(FILE* f);
