// The sanitizer build checks for leaks at exit. A test that must leave
// memory behind (work it abandons on purpose, a child that exits in the
// middle of a call) makes those allocations inside a leak_check_pause, and
// says beside it why they cannot be given back.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define QUOR_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUOR_LEAK_CHECK 1
#endif
#endif

#ifdef QUOR_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

// Allocations of this thread while it lives are not reported as leaks.
class leak_check_pause {
  public:
#ifdef QUOR_LEAK_CHECK
    leak_check_pause() {
        __lsan_disable();
    }
    ~leak_check_pause() {
        __lsan_enable();
    }
#else
    leak_check_pause() {}
#endif
    leak_check_pause(const leak_check_pause&) = delete;
    leak_check_pause& operator=(const leak_check_pause&) = delete;
};
