// Unexpected- and fatal-error reports; see include/isc/error.h.
#include "isc/error.h"

#include <cstdio>
#include <cstdlib>

#include "isc/msgcat.h"

namespace {

// Formats reports of unexpected and fatal errors and passes them to two replaceable callbacks,
// which print to standard error by default. An unexpected error returns to its caller, while a
// fatal one aborts after its callback. A failed runtime check is reported as a fatal error.
void default_unexpected_callback(const char* file, int line, const char* format, va_list args) {
    std::fprintf(stderr, "%s:%d: ", file, line);
    std::vfprintf(stderr, format, args);
    std::fprintf(stderr, "\n");
    std::fflush(stderr);
}

void default_fatal_callback(const char* file, int line, const char* format, va_list args) {
    std::fprintf(stderr, "%s:%d: %s: ", file, line,
                 isc_msgcat_get(isc_msgcat, ISC_MSGSET_GENERAL, ISC_MSG_FATALERROR, "fatal error"));
    std::vfprintf(stderr, format, args);
    std::fprintf(stderr, "\n");
    std::fflush(stderr);
}

// Shared by the whole process and changed without a lock.
isc_errorcallback_t unexpected_callback = default_unexpected_callback;
isc_errorcallback_t fatal_callback = default_fatal_callback;

} // namespace

void isc_error_setunexpected(isc_errorcallback_t cb) {
    unexpected_callback = cb != nullptr ? cb : default_unexpected_callback;
}

void isc_error_setfatal(isc_errorcallback_t cb) {
    fatal_callback = cb != nullptr ? cb : default_fatal_callback;
}

void isc_error_unexpected(const char* file, int line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The callback receives the live argument list and can walk it once; a second pass needs
    // va_copy.
    unexpected_callback(file, line, format, args);
    va_end(args);
}

void isc_error_fatal(const char* file, int line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    fatal_callback(file, line, format, args);
    va_end(args);
    // Runs even when a replacement callback returns, so callers may rely on not getting control
    // back.
    std::abort();
}

// Does not return, since isc_error_fatal aborts.
void isc_error_runtimecheck(const char* file, int line, const char* expression) {
    isc_error_fatal(file, line, "RUNTIME_CHECK(%s) %s", expression,
                    isc_msgcat_get(isc_msgcat, ISC_MSGSET_GENERAL, ISC_MSG_FAILED, "failed"));
}
