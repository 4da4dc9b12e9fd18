// A folder or an empty file of the test's own under /tmp, removed (the
// folder with all in it) when the test is done, and the whole-file reads
// and writes the tests make in them.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace testfs {

class temp_dir {
  public:
    // The folder is /tmp/NAME-XXXXXX. A folder that cannot be made throws,
    // which fails the test before it writes anywhere else.
    explicit temp_dir(std::string_view name = "quor") {
        std::string tmpl = "/tmp/" + std::string(name) + "-XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr)
            throw std::runtime_error("mkdtemp " + tmpl + ": " + std::strerror(errno));
        path_ = tmpl;
    }
    ~temp_dir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    const std::string& path() const { return path_; }
    const char* c_str() const { return path_.c_str(); }
    // The path of NAME inside the folder.
    std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

  private:
    std::string path_;
};

class temp_file {
  public:
    // The file is /tmp/NAME-XXXXXX, made empty. A file that cannot be made
    // throws, as for temp_dir.
    explicit temp_file(std::string_view name = "quor") {
        std::string tmpl = "/tmp/" + std::string(name) + "-XXXXXX";
        const int fd = mkstemp(tmpl.data());
        if (fd < 0) throw std::runtime_error("mkstemp " + tmpl + ": " + std::strerror(errno));
        close(fd);
        path_ = tmpl;
    }
    ~temp_file() { std::remove(path_.c_str()); }
    temp_file(const temp_file&) = delete;
    temp_file& operator=(const temp_file&) = delete;

    const std::string& path() const { return path_; }
    const char* c_str() const { return path_.c_str(); }

  private:
    std::string path_;
};

// All of a file, octet for octet; empty when it cannot be read.
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Makes or replaces the file with TEXT; false when it cannot be written.
inline bool write_file(const std::string& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return bool(out.flush());
}

} // namespace testfs
