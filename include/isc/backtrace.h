// Back traces are not available on this system; these entry points say so.
#pragma once

#include "isc/result.h"

struct isc_backtrace_symmap_t {
    void* addr;
    const char* symbol;
};

extern const int isc__backtrace_nsymbols;                      // 0
extern const isc_backtrace_symmap_t isc__backtrace_symtable[]; // no usable row

// 25 (failure) when addrs or nframes is null, otherwise 27 (not implemented).
isc_result_t isc_backtrace_gettrace(void** addrs, int maxaddrs, int* nframes);
// 41 (out of range) for every index.
isc_result_t isc_backtrace_getsymbolfromindex(int idx, const void** addrp, const char** symbolp);
// 25 on bad out-parameters, otherwise 23 (not found).
isc_result_t isc_backtrace_getsymbol(const void* addr, const char** symbolp,
                                     unsigned long* offsetp);
