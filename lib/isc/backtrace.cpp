// Back traces are not supported; see include/isc/backtrace.h.
#include "isc/backtrace.h"

#include "isc/assertions.h"

namespace {
// Result codes of the base library used here.
constexpr unsigned int kNotFound = 23;
constexpr unsigned int kFailure = 25;
constexpr unsigned int kNotImplemented = 27;
constexpr unsigned int kRange = 41;
} // namespace

const int isc__backtrace_nsymbols = 0;
const isc_backtrace_symmap_t isc__backtrace_symtable[] = {{nullptr, ""}};

unsigned int isc_backtrace_gettrace(void** addrs, int maxaddrs, int* nframes) {
    (void)maxaddrs;
    if (addrs == nullptr || nframes == nullptr) return kFailure;
    return kNotImplemented;
}

unsigned int isc_backtrace_getsymbolfromindex(int idx, const void** addrp, const char** symbolp) {
    REQUIRE(addrp != 0 && *addrp == 0);
    REQUIRE(symbolp != 0 && *symbolp == 0);
    (void)idx;
    return kRange; // the symbol table is empty
}

unsigned int isc_backtrace_getsymbol(const void* addr, const char** symbolp,
                                     unsigned long* offsetp) {
    (void)addr;
    if (symbolp == nullptr || *symbolp != nullptr || offsetp == nullptr) return kFailure;
    return kNotFound;
}
