// The Oncore status file a former run left: any octets as the old file,
// carried into the new one, then the stored almanac and position sent back
// to the receiver. The first octet sets the run: bits 0-1 the channel count
// (6, 8, 12, none), bit 2 the old octets written over the mapped file as
// another program sharing it might, bit 3 the position already known. The
// file is outside input: no walk may leave it, whatever its lengths say.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fixed_clock.h"
#include "harness.h"
#include "quor/clock_iface.h"
#include "refclock/oncore/oncore.h"

namespace {

FixedClock fixed;
std::string status_name;
int sink_fd = -1;

void set_up_once() {
    static bool done = false;
    if (done) return;
    done = true;
    set_clock_iface(&fixed);
    char dir[] = "/tmp/fuzz-oncore-status-XXXXXX";
    if (mkdtemp(dir) == nullptr) __builtin_trap();
    status_name = std::string(dir) + "/status";
    sink_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (sink_fd < 0) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    set_up_once();
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    const std::span<const uint8_t> old(data + 1, size - 1);
    {
        const int fd = open(status_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) __builtin_trap();
        if (write(fd, old.data(), old.size()) != static_cast<ssize_t>(old.size())) __builtin_trap();
        close(fd);
    }
    constexpr uint8_t channel_counts[] = {6, 8, 12, 0};
    rckit::recorders rec;
    rckit::bare_clock c(30);
    oncore_unit up;
    oncore_init_unit(&up, 0, &c.assoc);
    up.serial_fd = sink_fd;
    up.channels = channel_counts[mode & 3];
    up.init_mode = 4;
    up.position_known = (mode & 8) ? 1 : 0;
    std::snprintf(up.status_path, sizeof up.status_path, "%s", status_name.c_str());
    oncore_init_shmem(&up);
    if (up.status_map == nullptr) __builtin_trap(); // a regular file of ours is always taken
    struct stat st {};
    if (fstat(up.status_fd, &st) != 0 || st.st_size != static_cast<off_t>(ONCORE_STATUS_SIZE))
        __builtin_trap();
    if (mode & 4) std::memcpy(up.status_map, old.data(), std::min(old.size(), ONCORE_STATUS_SIZE));
    oncore_load_almanac(&up);
    if (!std::isfinite(up.lat_mas) || !std::isfinite(up.lon_mas) || !std::isfinite(up.height_cm))
        __builtin_trap();
    up.serial_fd = -1;
    oncore_close_shmem(&up);
    return 0;
}
