// Allocation that never fails silently; see include/quor/emalloc.h.
#include "quor/emalloc.h"

#include <cstdlib>
#include <cstring>

#include "quor/msyslog.h"

// Wraps realloc so that callers never get null: a failure is logged and ends the process. emalloc
// and estrdup_impl pass a null pointer, which makes realloc allocate a new block.
void* ereallocz(void* ptr, size_t newsz, size_t priorsz, bool zero_fill) {
    // realloc to size 0 may return null, which would pass for exhausted memory below.
    const size_t allocsz = newsz == 0 ? 1 : newsz;
    void* mem = std::realloc(ptr, allocsz);
    if (mem == nullptr) {
        msyslog_term = 1; // the message must reach someone
        msyslog(LOG_ERR, "fatal out of memory (%lu bytes)", static_cast<unsigned long>(newsz));
        std::exit(1);
    }
    // Growing from 8 to 20 bytes clears bytes 8 to 19.
    if (zero_fill && newsz > priorsz)
        std::memset(static_cast<char*>(mem) + priorsz, 0, newsz - priorsz);
    return mem;
}

void* emalloc(size_t size) {
    return ereallocz(nullptr, size, 0, false);
}

char* estrdup_impl(const char* text) {
    const size_t bytes = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(ereallocz(nullptr, bytes, 0, false));
    std::memcpy(copy, text, bytes);
    return copy;
}
