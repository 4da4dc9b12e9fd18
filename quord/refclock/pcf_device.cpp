// The system's parallel-port clock device: open(2) and pread(2) at offset
// 0, read(2) where the device cannot seek.
#include "refclock/pcf_device.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {

class system_pcf_device final : public pcf_device_iface {
  public:
    int open_device(const char* path) override {
        return open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    }
    ssize_t read_record(int fd, std::span<uint8_t> out) override {
        const ssize_t n = pread(fd, out.data(), out.size(), 0);
        if (n >= 0 || errno != ESPIPE) return n;
        return read(fd, out.data(), out.size());
    }
    void close_device(int fd) override { close(fd); }
};

system_pcf_device system_device;
pcf_device_iface* current = nullptr;

} // namespace

pcf_device_iface& pcf_device() {
    return current != nullptr ? *current : system_device;
}

void set_pcf_device(pcf_device_iface* dev) {
    current = dev;
}
