/*
 * Checks which result code each listed errno value maps to, and that a value outside the table
 * goes to the installed unexpected-error callback.
 */
#include "isc/errno2result.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "isc/error.h"

namespace {

std::string last_unexpected;

void capture(const char*, int, const char* format, va_list args) {
    char text[512];
    vsnprintf(text, sizeof(text), format, args);
    last_unexpected = text;
}

TEST(Errno2Result, Table) {
    struct Row {
        int posixerrno;
        isc_result_t result;
    };
    // Results are plain numbers, so renumbering an isc_result_t constant fails here.
    constexpr Row rows[] = {
        {EPERM, 6},         {EACCES, 6},     {ENOENT, 38},       {EIO, 26},
        {EBADF, 30},        {ENOTDIR, 30},   {EINVAL, 30},       {ENAMETOOLONG, 30},
        {ELOOP, 30},        {ENOMEM, 1},     {EEXIST, 39},       {ENFILE, 50},
        {EMFILE, 50},       {EPIPE, 54},     {ECONNABORTED, 54}, {ECONNRESET, 54},
        {EAFNOSUPPORT, 48}, {EADDRINUSE, 5}, {EADDRNOTAVAIL, 4}, {ENETDOWN, 10},
        {ENETUNREACH, 8},   {ENOBUFS, 13},   {ENOTCONN, 40},     {ETIMEDOUT, 2},
        {ECONNREFUSED, 12}, {EHOSTDOWN, 11}, {EHOSTUNREACH, 9},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(isc__errno2result(r.posixerrno), r.result) << r.posixerrno;
    }
}

TEST(Errno2Result, OtherErrnoIsReportedAsUnexpected) {
    isc_error_setunexpected(capture);
    last_unexpected.clear();
    EXPECT_EQ(isc__errno2result(EDOM), ISC_R_UNEXPECTED);
    // Takes capture out again so that later errors do not write to last_unexpected.
    isc_error_setunexpected(nullptr);
    // 33 is EDOM on Linux. Only the start is compared, since the system's own message follows and
    // may differ between platforms.
    EXPECT_EQ(last_unexpected.rfind("unable to convert errno to isc_result: 33: ", 0), 0u)
        << last_unexpected;
}

} // namespace
