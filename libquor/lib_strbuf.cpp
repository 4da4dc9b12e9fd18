// The result ring shared by every text conversion of the process.
#include <quor/lib_strbuf.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

// Hands out zeroed fixed-size buffers in rotation from static storage, so callers free nothing,
// and a returned text lasts only until LIB_NUMBUF further requests bring its slot round again.
char lib_stringbuf[LIB_NUMBUF][LIB_BUFLENGTH];
std::size_t lib_nextbuf = 0;

int lib_inited = 0;
bool ipv4_works = false;
bool ipv6_works = false;

char* lib_getbuf() {
    char* buf = lib_stringbuf[lib_nextbuf % LIB_NUMBUF];
    std::memset(buf, 0, LIB_BUFLENGTH);
    lib_nextbuf = (lib_nextbuf + 1) % LIB_NUMBUF;
    return buf;
}

char* lib_bufprintf(const char* fmt, ...) {
    char* buf = lib_getbuf();
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, LIB_BUFLENGTH, fmt, ap);
    va_end(ap);
    return buf;
}
