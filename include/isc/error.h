// Unexpected- and fatal-error reports with replaceable callbacks, and the
// run-time check that stays in every build.
#pragma once

#include <cstdarg>

using isc_errorcallback_t = void (*)(const char* file, int line, const char* format, va_list args);

// Null re-installs the matching default (which writes to standard error).
void isc_error_setunexpected(isc_errorcallback_t cb);
void isc_error_setfatal(isc_errorcallback_t cb);

// Reports and returns; the caller gives up its operation with a result code.
void isc_error_unexpected(const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Reports through the fatal callback, then aborts.
[[noreturn]] void isc_error_fatal(const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

[[noreturn]] void isc_error_runtimecheck(const char* file, int line, const char* expression);

#define RUNTIME_CHECK(cond) ((cond) ? (void)0 : isc_error_runtimecheck(__FILE__, __LINE__, #cond))
