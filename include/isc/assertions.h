// Assertions: REQUIRE (precondition), ENSURE (postcondition), INSIST
// (internal state) and INVARIANT. A failed one reports through the installed
// callback and aborts; they stay in every build.
#pragma once

enum isc_assertiontype_t {
    isc_assertiontype_require = 0,
    isc_assertiontype_ensure = 1,
    isc_assertiontype_insist = 2,
    isc_assertiontype_invariant = 3,
};

using isc_assertioncallback_t = void (*)(const char* file, int line, isc_assertiontype_t type,
                                         const char* cond);

// The installed reporter; starts as the default, which writes one line to
// standard error.
extern isc_assertioncallback_t isc_assertion_failed_cb;

[[noreturn]] void isc_assertion_failed(const char* file, int line, isc_assertiontype_t type,
                                       const char* cond);

// Null re-installs the default reporter.
void isc_assertion_setcallback(isc_assertioncallback_t cb);

// "REQUIRE", "ENSURE", "INSIST", "INVARIANT"; null for any other type.
const char* isc_assertion_typetotext(isc_assertiontype_t type);

#define ISC_ASSERTION_CHECK_(kind, cond)                                                           \
    ((cond) ? (void)0 : isc_assertion_failed(__FILE__, __LINE__, (kind), #cond))

#define REQUIRE(cond) ISC_ASSERTION_CHECK_(isc_assertiontype_require, cond)
#define ENSURE(cond) ISC_ASSERTION_CHECK_(isc_assertiontype_ensure, cond)
#define INSIST(cond) ISC_ASSERTION_CHECK_(isc_assertiontype_insist, cond)
#define INVARIANT(cond) ISC_ASSERTION_CHECK_(isc_assertiontype_invariant, cond)
