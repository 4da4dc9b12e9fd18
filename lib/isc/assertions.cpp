// Assertion reporting; see include/isc/assertions.h.
#include "isc/assertions.h"

#include <cstdio>
#include <cstdlib>

#include "isc/backtrace.h"
#include "isc/msgcat.h"

namespace {

// Reports a failed check through a replaceable callback and then aborts. The default callback
// prints a line such as "x.cpp:12: REQUIRE(n > 0) failed." to standard error.
constexpr int kMaxFrames = 128;

void default_callback(const char* file, int line, isc_assertiontype_t type, const char* cond) {
    void* frames[kMaxFrames];
    int nframes = 0;
    // There is no back-trace support; the call only confirms that.
    (void)isc_backtrace_gettrace(frames, kMaxFrames, &nframes);
    std::fprintf(stderr, "%s:%d: %s(%s) %s%s\n", file, line, isc_assertion_typetotext(type), cond,
                 isc_msgcat_get(isc_msgcat, ISC_MSGSET_GENERAL, ISC_MSG_FAILED, "failed"), ".");
    std::fflush(stderr);
}

} // namespace

isc_assertioncallback_t isc_assertion_failed_cb = default_callback;

void isc_assertion_failed(const char* file, int line, isc_assertiontype_t type, const char* cond) {
    isc_assertion_failed_cb(file, line, type, cond);
    // The abort follows whichever callback ran, so a callback that merely returns cannot let the
    // failed code carry on.
    std::abort();
}

void isc_assertion_setcallback(isc_assertioncallback_t cb) {
    // Null restores the default, so the pointer called above is not left null by this function.
    isc_assertion_failed_cb = cb != nullptr ? cb : default_callback;
}

const char* isc_assertion_typetotext(isc_assertiontype_t type) {
    switch (type) {
    case isc_assertiontype_require:
        return "REQUIRE";
    case isc_assertiontype_ensure:
        return "ENSURE";
    case isc_assertiontype_insist:
        return "INSIST";
    case isc_assertiontype_invariant:
        return "INVARIANT";
    }
    // Reached just for a value outside the four enumerators.
    return nullptr;
}
