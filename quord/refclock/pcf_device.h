// The parallel-port radio clock's character device, behind a small
// interface so that tests and the fuzz target hand the driver records
// without a parallel port: opened read-only, never created, never a
// controlling terminal, never blocking; each read returns one record.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>

class pcf_device_iface {
  public:
    virtual ~pcf_device_iface() = default;
    // A descriptor for the device at path, or -1 (errno kept).
    virtual int open_device(const char* path) = 0;
    // The record, read from the device's start; the count read or -1.
    virtual ssize_t read_record(int fd, std::span<uint8_t> out) = 0;
    virtual void close_device(int fd) = 0;
};

// The device layer in use: the system's unless a test set its own.
pcf_device_iface& pcf_device();
// nullptr puts the system's back.
void set_pcf_device(pcf_device_iface* dev);
