// Dotted-quad text, reference identifiers and association modes.
#include <quor/lib_strbuf.h>
#include <quor/textconv.h>

#include <array>
#include <cstring>

#include <arpa/inet.h>

// Gives text for 32-bit addresses, reference identifiers and association modes. An identifier
// above stratum 1 goes through the address formatter, while others are read octet by octet until a
// zero; refid_chars does that reading into the caller's array, without the dots. Mode numbers
// outside the name table are printed as numbers.
char* numtoa(uint32_t num) {
    uint32_t n = ntohl(num);
    return lib_bufprintf("%lu.%lu.%lu.%lu", (unsigned long)((n >> 24) & 0xff),
                         (unsigned long)((n >> 16) & 0xff), (unsigned long)((n >> 8) & 0xff),
                         (unsigned long)(n & 0xff));
}

// Above stratum 1 the identifier is the server's IPv4 address; otherwise it
// is up to four characters naming the source, shown between dots.
char* refid_str(uint32_t refid, int stratum) {
    if (stratum > 1) {
        return numtoa(refid);
    }
    unsigned char octets[4];
    std::memcpy(octets, &refid, sizeof(octets));
    char* buf = lib_getbuf();
    std::size_t n = 0;
    buf[n++] = '.';
    for (unsigned char c : octets) {
        if (c == 0) {
            break;
        }
        buf[n++] = static_cast<char>(c);
    }
    buf[n] = '.';
    return buf;
}

size_t refid_chars(uint32_t refid, char (&out)[5]) {
    unsigned char octets[4];
    std::memcpy(octets, &refid, sizeof octets);
    size_t n = 0;
    // At most four characters are stored, so the terminator still fits in out[4]; the octets 'G',
    // 'P', 'S', 0 give "GPS" and return 3.
    for (; n < sizeof octets && octets[n] != '\0'; ++n)
        out[n] = (octets[n] >= 0x20 && octets[n] < 0x7f) ? char(octets[n]) : '.';
    out[n] = '\0';
    return n;
}

namespace {
constexpr std::array<const char*, 9> mode_names = {
    "unspec",    "sym_active", "sym_passive", "client",  "server",
    "broadcast", "control",    "private",     "bclient",
};
} // namespace

const char* modetoa(size_t mode) {
    // mode is unsigned, so this one test rejects every index outside the table: 8 gives "bclient",
    // 9 gives "mode#9".
    if (mode < mode_names.size()) {
        return mode_names[mode];
    }
    return lib_bufprintf("mode#%d", static_cast<int>(mode));
}
