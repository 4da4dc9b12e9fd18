// Where a descriptor's PPS edges come from on this system: a kernel PPS
// device (/dev/ppsN, read with PPS_FETCH), or for tests an edge file that
// holds the last edge as "SEQUENCE SECONDS NANOSECONDS": the device itself
// when it is a regular file, or $QUOR_TEST_PPS_DIR/ptsN for the pty
// /dev/pts/N. The RFC 2783 calls sit on top of this.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// The last captured edge; all zero before the first.
struct pps_edge {
    uint32_t sequence;
    int64_t sec; // Unix seconds
    int32_t nsec;
};

struct pps_source {
    enum class kind { kernel, edge_file, pty_file };
    kind how = kind::kernel;
    int fd = -1;
    char path[128] = {}; // the edge file of a pty
};

// Switches capture of the descriptor's edges on; 0, or -1 with errno
// (ENOTTY: no PPS signal can be had from it).
int pps_source_open(int fd, pps_source* src);
// The last edge; 0, or -1 with errno.
int pps_source_fetch(const pps_source& src, pps_edge* edge);

// An edge file's text: three decimal numbers separated by blanks,
// optionally ended by a newline; nanoseconds 0 to 999999999.
std::optional<pps_edge> parse_pps_edge(std::string_view text);
