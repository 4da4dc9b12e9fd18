// Translation of errno values into base-library result codes.
#pragma once

#include <isc/result.h>

// Any errno without a code of its own is reported as an unexpected error
// with the caller's file and line, and gives ISC_R_UNEXPECTED.
isc_result_t isc___errno2result(int posixerrno, const char* file, unsigned int line);

#define isc__errno2result(x) isc___errno2result(x, __FILE__, __LINE__)
