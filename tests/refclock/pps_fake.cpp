// Writing the edge files of the PPS fake.
#include "pps_fake.h"

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>

namespace rckit {

bool write_pps_edge(const std::string& path, uint32_t sequence, int64_t sec, long nsec) {
    // Every edge has the same width and is written in place in one call:
    // a reader that holds the file open (a device that is a regular file)
    // sees the new edge, and never a shorter or longer text.
    char text[64];
    const int n = std::snprintf(text, sizeof text, "%010" PRIu32 " %020" PRId64 " %09ld\n",
                                sequence, sec, nsec);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    const bool written =
        pwrite(fd, text, static_cast<std::size_t>(n), 0) == n && ftruncate(fd, n) == 0;
    close(fd);
    return written;
}

std::string pty_edge_file(const std::string& dir, const std::string& slave_path) {
    const std::string prefix = "/dev/pts/";
    if (slave_path.rfind(prefix, 0) != 0) return {};
    return dir + "/pts" + slave_path.substr(prefix.size());
}

} // namespace rckit
