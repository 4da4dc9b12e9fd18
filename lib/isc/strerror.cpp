// errno text; see include/isc/strerror.h.
#include "isc/strerror.h"

#include <cstdio>
#include <cstring>

#include "isc/assertions.h"
#include "isc/error.h"

int isc_strerror_lock = 0;

namespace {
bool strerror_once = false;
} // namespace

void isc__strerror(int num, char* buf, size_t size) {
    REQUIRE(buf != nullptr);
    if (!strerror_once) {
        strerror_once = true;
        isc_strerror_lock = 0;
    }
    RUNTIME_CHECK(isc_strerror_lock == 0);
    ++isc_strerror_lock;
    // strerrordesc_np gives null for numbers the platform has no text for,
    // where strerror would invent one.
    const char* text = strerrordesc_np(num);
    if (text != nullptr)
        std::snprintf(buf, size, "%s", text);
    else
        std::snprintf(buf, size, "Unknown error: %u", static_cast<unsigned>(num));
    --isc_strerror_lock;
    RUNTIME_CHECK(isc_strerror_lock == 0);
}
