// The test side of the PPS fake: writes the last edge into an edge file
// (the device itself when it is a regular file, or $QUOR_TEST_PPS_DIR/ptsN
// for the pty /dev/pts/N), in place and at a fixed width, so that a reader
// holding the file open sees each new edge whole.
#pragma once

#include <cstdint>
#include <string>

namespace rckit {

// Returns false when the file cannot be written.
bool write_pps_edge(const std::string& path, uint32_t sequence, int64_t sec, long nsec);
// The edge file of a pty slave "/dev/pts/N" in dir: dir + "/ptsN".
std::string pty_edge_file(const std::string& dir, const std::string& slave_path);

} // namespace rckit
