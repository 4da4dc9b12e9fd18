// Allocation that never returns null: on failure the program logs
// "fatal out of memory (<n> bytes)" and exits with status 1. Memory from
// this family is released with free().
#pragma once

#include <cstddef>

// Resizes (or with a null ptr allocates) a block to newsz octets, 0 meaning 1.
// With zero_fill set, octets from priorsz up to newsz are cleared.
void* ereallocz(void* ptr, size_t newsz, size_t priorsz, bool zero_fill);
void* emalloc(size_t size);
char* estrdup_impl(const char* text);

inline void* erealloc(void* ptr, size_t newsz) {
    return ereallocz(ptr, newsz, 0, false);
}
inline void* emalloc_zero(size_t size) {
    return ereallocz(nullptr, size, 0, true);
}
inline char* estrdup(const char* text) {
    return estrdup_impl(text);
}
