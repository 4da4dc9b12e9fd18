// Feeds arbitrary text to every text parser, and what they accept to the
// matching formatters. Any crash, sanitizer report or hang is a fault.
#include <quor/textconv.h>

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The parsers take NUL-terminated text; an embedded NUL ends it early.
    const std::string text(reinterpret_cast<const char*>(data), size);
    const char* s = text.c_str();

    long l;
    unsigned long u;
    (void)atoint(s, &l);
    (void)atouint(s, &u);
    (void)hextoint(s, &u);
    (void)octtoint(s, &u);

    lfp v;
    if (atolfp(s, &v)) {
        (void)mfptoa(v.seconds, v.fraction, 9);
        (void)dolfptoa(v.seconds, v.fraction, 0, 20, 1);
    }
    if (mstolfp(s, &v)) {
        (void)mfptoms(v.seconds, v.fraction, 6);
    }
    if (hextolfp(s, &v)) {
        (void)dolfptoa(v.seconds, v.fraction, 1, 14, 0);
    }

    sockaddr_u addr;
    if (decodenetnum(s, &addr)) {
        (void)sockporttoa(&addr);
        (void)socktoa(netof(&addr));
        (void)sock_hash(&addr);
        (void)sockaddr_masktoprefixlen(&addr);
    }
    return 0;
}
