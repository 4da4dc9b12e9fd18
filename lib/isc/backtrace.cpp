// Back traces are not supported; see include/isc/backtrace.h.
#include "isc/backtrace.h"

#include "isc/assertions.h"

// Answers each back-trace query with a failure code and no data, so callers have to manage without
// frames or symbols.
const int isc__backtrace_nsymbols = 0;
// The single entry is a terminator and is not counted above.
const isc_backtrace_symmap_t isc__backtrace_symtable[] = {{nullptr, ""}};

isc_result_t isc_backtrace_gettrace(void** addrs, int maxaddrs, int* nframes) {
    (void)maxaddrs;
    // *nframes is left untouched on both returns, so the caller must set it beforehand.
    if (addrs == nullptr || nframes == nullptr) return ISC_R_FAILURE;
    return ISC_R_NOTIMPLEMENTED;
}

isc_result_t isc_backtrace_getsymbolfromindex(int idx, const void** addrp, const char** symbolp) {
    REQUIRE(addrp != 0 && *addrp == 0);
    REQUIRE(symbolp != 0 && *symbolp == 0);
    (void)idx;
    return ISC_R_RANGE; // the symbol table is empty
}

isc_result_t isc_backtrace_getsymbol(const void* addr, const char** symbolp,
                                     unsigned long* offsetp) {
    (void)addr;
    if (symbolp == nullptr || *symbolp != nullptr || offsetp == nullptr) return ISC_R_FAILURE;
    return ISC_R_NOTFOUND;
}
