// Message catalogue; see include/isc/msgcat.h. No catalogue file is read.
#include "isc/msgcat.h"

#include <cstdlib>

#include "isc/assertions.h"
#include "isc/magic.h"

// Message lookup that gives back the caller's own default text. A catalogue here is a heap block
// holding a magic number, and the shared isc_msgcat is opened at most once through msgcat_once.
// Lookups check the handle and the numbers before returning the text.
isc_msgcat_t* isc_msgcat = nullptr;

namespace {
bool msgcat_once = false;
} // namespace

void isc_lib_initmsgcat() {
    if (msgcat_once) return;
    msgcat_once = true;
    // isc_msgcat_open requires a null target, so a second pass without the flag would stop on that
    // check.
    isc_msgcat_open("libisc.cat", &isc_msgcat);
}

void isc_msgcat_open(const char* name, isc_msgcat_t** catp) {
    REQUIRE(name != nullptr);
    REQUIRE(catp != nullptr && *catp == nullptr);
    auto* cat = static_cast<isc_msgcat_t*>(std::malloc(sizeof(isc_msgcat_t)));
    if (cat != nullptr) cat->magic = ISC_MSGCAT_MAGIC;
    *catp = cat;
}

void isc_msgcat_close(isc_msgcat_t** catp) {
    REQUIRE(catp != nullptr);
    isc_msgcat_t* cat = *catp;
    REQUIRE(cat == nullptr || ISC_MAGIC_VALID(cat, ISC_MSGCAT_MAGIC));
    if (cat != nullptr) {
        cat->magic = 0;
        std::free(cat);
    }
    *catp = nullptr;
}

const char* isc_msgcat_get(isc_msgcat_t* msgcat, int set, int message, const char* default_text) {
    // Null is accepted because isc_msgcat_open stores null when malloc fails.
    REQUIRE(msgcat == nullptr || ISC_MAGIC_VALID(msgcat, ISC_MSGCAT_MAGIC));
    REQUIRE(set > 0);
    REQUIRE(message > 0);
    REQUIRE(default_text != 0);
    return default_text;
}
