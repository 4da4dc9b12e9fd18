// The drift file reader fed with arbitrary file contents: nothing may abort
// or overflow, and a frequency it takes is always a finite number.
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ntp_loopfilter.h"
#include "ntp_util.h"
#include "quor/globals.h"
#include "quor/msyslog.h"

namespace {

std::string drift_path;

// One file in memory, made once and rewritten for every input: a file on
// disk cost a write to the device for each one.
int drift_fd() {
    static int fd = -1;
    if (fd < 0) {
        fd = memfd_create("drift", 0);
        if (fd < 0) std::abort();
        drift_path = "/proc/self/fd/" + std::to_string(fd);
    }
    return fd;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int fd = drift_fd();
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        std::abort();
    init_drift_comp = 0;
    stats_config(STATS_DRIFTFILE, drift_path.c_str());
    if (!std::isfinite(init_drift_comp)) std::abort();
    return 0;
}
