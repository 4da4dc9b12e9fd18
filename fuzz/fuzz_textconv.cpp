// Feeds arbitrary text to every text parser, and what they accept to the
// matching formatters. Any crash, sanitizer report or hang is a fault.
#include <isc/netaddr.h>
#include <quor/globals.h>
#include <quor/textconv.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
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
        // Printed with 9 decimals and read back, a value moves by less than
        // a nanosecond (about 4.3 fraction units).
        lfp back;
        if (!atolfp(mfptoa(v.seconds, v.fraction, 9), &back)) {
            __builtin_trap();
        }
        int64_t diff = static_cast<int64_t>(lfp_to_u64(back) - lfp_to_u64(v));
        if (diff < -5 || diff > 5) {
            __builtin_trap();
        }
        (void)dolfptoa(v.seconds, v.fraction, 0, 20, 1);
        (void)gmprettydate(&v);
        (void)uglydate(&v);
    }
    if (mstolfp(s, &v)) {
        (void)mfptoms(v.seconds, v.fraction, 6);
    }
    if (hextolfp(s, &v)) {
        char hex[20];
        std::snprintf(hex, sizeof(hex), "%08x.%08x", v.seconds, v.fraction);
        lfp back;
        if (!hextolfp(hex, &back) || !(back == v)) {
            __builtin_trap();
        }
        (void)dolfptoa(v.seconds, v.fraction, 1, 14, 0);
    }

    sockaddr_u addr;
    if (decodenetnum(s, &addr)) {
        // The address with its port, as text, decodes to the same thing.
        sockaddr_u back;
        if (!decodenetnum(sockporttoa(&addr), &back) || !sockaddr_eq(&addr, &back) ||
            back.sa4.sin_port != addr.sa4.sin_port) {
            __builtin_trap();
        }
        (void)socktoa(netof(&addr));
        (void)sock_hash(&addr);
        (void)sockaddr_masktoprefixlen(&addr);

        // The same address as a base-library value: equal to itself under
        // every prefix, and formatted into arrays of every size.
        isc_netaddr_t na;
        isc_netaddr_fromsockaddr(&na, &addr);
        for (unsigned len = 0; len <= 130; len += 13) {
            if (!isc_netaddr_eqprefix(&na, &na, len)) {
                __builtin_trap();
            }
        }
        char formatted[64];
        for (unsigned n = 0; n <= sizeof(formatted); n += 7) {
            isc_netaddr_format(&na, formatted, n);
        }
    }
    return 0;
}
