// The host's clock read straight from the kernel (a raw system call), past
// any preloaded virtual clock: what the probes compare their readings with;
// and whether this process may call the clock-setting functions at all.
#pragma once

#include <cstdlib>
#include <cstring>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

inline double host_now() {
    struct timespec ts {};
    syscall(SYS_clock_gettime, CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

// Setting calls must never reach a real host clock: only the virtual clock
// (libsimclock.so preloaded) or the sandbox (which refuses them) may
// receive them.
inline bool clock_setting_is_safe() {
    const char* preload = std::getenv("LD_PRELOAD");
    const char* sandboxed = std::getenv("QUOR_SANDBOXED");
    return (preload != nullptr && std::strstr(preload, "libsimclock") != nullptr) ||
           (sandboxed != nullptr && std::strcmp(sandboxed, "1") == 0);
}
