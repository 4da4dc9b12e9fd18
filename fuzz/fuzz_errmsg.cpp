// "%m" expansion of arbitrary formats and error texts: the output stays
// inside its buffer, is terminated, and every "%" of the error text is
// doubled, so the expanded format has no conversions the format lacked.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "quor/globals.h"
#include "quor/msyslog.h"

namespace {

// Conversions ("%" followed by anything but "%") in a format.
size_t conversions(std::string_view s) {
    size_t n = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') continue;
        if (i + 1 < s.size() && s[i + 1] == '%') {
            ++i;
            continue;
        }
        ++n;
    }
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // First octet: output size; then format and error text split at the
    // first NUL.
    if (size < 1) return 0;
    const size_t outsz = data[0];
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const size_t cut = rest.find('\0');
    std::string_view fmt = rest.substr(0, cut);
    std::string_view err =
        cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
    if (err.find('\0') != std::string_view::npos) err = err.substr(0, err.find('\0'));

    char out[257];
    std::memset(out, 'Z', sizeof out);
    expand_errmsg(std::span<char>(out, outsz), fmt, err);
    if (outsz == 0) {
        if (out[0] != 'Z') abort();
        return 0;
    }
    const size_t len = strnlen(out, outsz);
    if (len >= outsz) abort();                            // not terminated inside the buffer
    if (out[outsz] != 'Z' && outsz < sizeof out) abort(); // wrote past it
    // The error text adds no conversions: with "%m" removed from the
    // format, the count can only drop (pairs cut at the end).
    std::string stripped;
    for (size_t i = 0; i < fmt.size(); ++i) {
        if (fmt[i] == '%' && i + 1 < fmt.size()) {
            if (fmt[i + 1] != 'm') stripped.append(fmt.substr(i, 2));
            ++i;
            continue;
        }
        stripped.push_back(fmt[i]);
    }
    if (conversions(std::string_view(out, len)) > conversions(stripped)) abort();
    return 0;
}
