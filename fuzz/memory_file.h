// A fuzz input as a stream, for the readers that take an open file: the
// octets read in place, with no file or system call behind them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

class memory_file {
  public:
    memory_file(const std::uint8_t* data, std::size_t size)
        : fp_(fmemopen(const_cast<std::uint8_t*>(data), size, "r")) {}
    ~memory_file() {
        if (fp_ != nullptr) std::fclose(fp_);
    }
    memory_file(const memory_file&) = delete;
    memory_file& operator=(const memory_file&) = delete;

    bool ok() const { return fp_ != nullptr; }
    FILE* get() const { return fp_; }

  private:
    FILE* fp_;
};
