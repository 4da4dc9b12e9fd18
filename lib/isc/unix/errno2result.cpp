// errno to result code.
#include <isc/errno2result.h>

#include <isc/error.h>
#include <isc/strerror.h>

#include <cerrno>

namespace {

// Turns a POSIX errno value into an isc_result_t by scanning a fixed table from the top and
// returning the result of the first row that matches. Several errno values share one result, so
// the mapping cannot be reversed: EBADF, ENOTDIR, EINVAL, ENAMETOOLONG and ELOOP all give
// ISC_R_INVALIDFILE. A value without a row is reported as an unexpected error and comes back as
// ISC_R_UNEXPECTED.
struct errno_row {
    int posixerrno;
    isc_result_t result;
};

constexpr errno_row errno_table[] = {
    {EPERM, ISC_R_NOPERM},
    {EACCES, ISC_R_NOPERM},
    {ENOENT, ISC_R_FILENOTFOUND},
    {EIO, ISC_R_IOERROR},
    {EBADF, ISC_R_INVALIDFILE},
    {ENOTDIR, ISC_R_INVALIDFILE},
    {EINVAL, ISC_R_INVALIDFILE},
    {ENAMETOOLONG, ISC_R_INVALIDFILE},
    {ELOOP, ISC_R_INVALIDFILE},
    {ENOMEM, ISC_R_NOMEMORY},
    {EEXIST, ISC_R_FILEEXISTS},
    {ENFILE, ISC_R_TOOMANYOPENFILES},
    {EMFILE, ISC_R_TOOMANYOPENFILES},
    {EPIPE, ISC_R_CONNECTIONRESET},
    {ECONNABORTED, ISC_R_CONNECTIONRESET},
    {ECONNRESET, ISC_R_CONNECTIONRESET},
    {EAFNOSUPPORT, ISC_R_FAMILYNOSUPPORT},
    {EADDRINUSE, ISC_R_ADDRINUSE},
    {EADDRNOTAVAIL, ISC_R_ADDRNOTAVAIL},
    {ENETDOWN, ISC_R_NETDOWN},
    {ENETUNREACH, ISC_R_NETUNREACH},
    {ENOBUFS, ISC_R_NORESOURCES},
    {ENOTCONN, ISC_R_NOTCONNECTED},
    {ETIMEDOUT, ISC_R_TIMEDOUT},
    {ECONNREFUSED, ISC_R_CONNREFUSED},
    {EHOSTDOWN, ISC_R_HOSTDOWN},
    {EHOSTUNREACH, ISC_R_HOSTUNREACH},
};

} // namespace

// file and line serve only the report for an unlisted value; a listed one returns without logging.
// 0 has no row, so call this only after a failure.
isc_result_t isc___errno2result(int posixerrno, const char* file, unsigned int line) {
    for (const errno_row& row : errno_table) {
        if (row.posixerrno == posixerrno) {
            return row.result;
        }
    }
    char text[128];
    isc__strerror(posixerrno, text, sizeof(text));
    isc_error_unexpected(file, static_cast<int>(line),
                         "unable to convert errno to isc_result: %d: %s", posixerrno, text);
    return ISC_R_UNEXPECTED;
}
