// A fuzz input as a file, for the readers that take a file name: the octets
// in an anonymous memory file, named by its /proc path while in scope.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

class memfd_input {
  public:
    memfd_input(const std::uint8_t* data, std::size_t size) : fd_(memfd_create("fuzz", 0)) {
        if (fd_ >= 0 && write(fd_, data, size) != static_cast<ssize_t>(size)) {
            close(fd_);
            fd_ = -1;
        }
        if (fd_ >= 0) path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    ~memfd_input() {
        if (fd_ >= 0) close(fd_);
    }
    memfd_input(const memfd_input&) = delete;
    memfd_input& operator=(const memfd_input&) = delete;

    bool ok() const { return fd_ >= 0; }
    const char* path() const { return path_.c_str(); }

  private:
    int fd_;
    std::string path_;
};
