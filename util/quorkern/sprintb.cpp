// Bit sets and clock states as text.
#include "quorkern.h"

#include <cstdio>
#include <cstring>
#include <iterator>

namespace quorkern {

// Octal escapes: bit numbers 11 to 16 are "\13" to "\20".
const char timex_mode_bits[] = "\20\1OFFSET\2FREQUENCY\3MAXERROR\4ESTERROR\5STATUS\6TIMECONST"
                               "\13PLL\14FLL\15MICRO\16NANO\17CLKB\20CLKA";
const char timex_status_bits[] = "\20\1PLL\2PPSFREQ\3PPSTIME\4FLL\5INS\6DEL\7UNSYNC\10FREQHOLD"
                                 "\11PPSSIGNAL\12PPSJITTER\13PPSWANDER\14PPSERROR\15CLOCKERR"
                                 "\16NANO\17MODE\20CLK";

namespace {

constexpr size_t kSprintbSize = 132;

// Appends into a fixed buffer; remembers when something did not fit.
struct bounded_text {
    char* buf;
    size_t size;
    size_t len = 0;
    bool overflow = false;

    void add(const char* s, size_t n) {
        // The >= keeps one octet for the terminator, so 131 of the 132 octets can hold text. Once
        // a piece is refused, later shorter ones are refused too, so no text with a gap is built.
        if (overflow || len + n >= size) {
            overflow = true;
            return;
        }
        std::memcpy(buf + len, s, n);
        len += n;
        buf[len] = '\0';
    }
    void add(const char* s) { add(s, std::strlen(s)); }
};

} // namespace

// Walks the table after its base octet and appends the names whose bits are set: 0x41 with
// timex_status_bits gives "0x41 (PLL,UNSYNC)", from bits 1 and 7. The next call overwrites the
// result.
const char* sprintb(unsigned int value, const char* bits) {
    static char result[kSprintbSize];
    char number[24];
    std::snprintf(number, sizeof number, bits != nullptr && *bits == 8 ? "0%o" : "0x%x", value);
    bounded_text out{result, sizeof result};
    result[0] = '\0';
    out.add(number);
    if (bits != nullptr) {
        out.add(" (");
        bool first = true;
        const auto* p = reinterpret_cast<const unsigned char*>(bits + 1);
        while (*p != '\0') {
            const unsigned bit = *p++;
            const auto* name = p;
            // A name runs up to the first octet not above the space character: the next bit number
            // (1 to 32) or the terminator.
            while (*p > ' ')
                ++p;
            if (bit >= 1 && bit <= 32 && (value & (1u << (bit - 1))) != 0) {
                if (!first) out.add(",");
                out.add(reinterpret_cast<const char*>(name), size_t(p - name));
                first = false;
            }
        }
        out.add(")");
    }
    if (out.overflow) std::snprintf(result, sizeof result, "%s", "sprintb buffer too small");
    return result;
}

// Codes 0 to 5 index the table; 7 gives "TIME-#7", in a buffer that the next such code overwrites.
const char* timex_state(int code) {
    static constexpr const char* names[] = {"OK", "INS", "DEL", "OOP", "WAIT", "ERROR"};
    if (code >= 0 && code < int(std::size(names))) return names[code];
    static char other[32];
    std::snprintf(other, sizeof other, "TIME-#%d", code);
    return other;
}

} // namespace quorkern
