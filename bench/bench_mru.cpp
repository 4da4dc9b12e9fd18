// Memory of the MRU list at full depth: the list is filled through
// ntp_monitor with distinct source addresses until every record is in use,
// as the daemon fills it (the monitor started at the default depth, the
// depth then raised as the configuration does), and the memory taken from
// the system for it (the allocator's heap and mappings, the hash table's
// pages) is divided by the entries held. The baseline is the size of one
// record; the ratio shows the overhead of blocks, hash table and
// allocator. The resident growth of the process is shown beside it, and
// the time of one ntp_monitor call for a newcomer.
#include <arpa/inet.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "ntp_monitor.h"
#include "quor/globals.h"
#include "quor/recvbuff.h"

namespace {

constexpr double AIM_OCTETS = 100;   // at 100,000 entries
constexpr uint32_t T0 = 3900000000u; // an NTP time stamp in 2023

// Octets the allocator holds from the system, in use or not: holes left
// in the heap count, as they do in the daemon's memory.
size_t from_allocator() {
    const struct mallinfo2 m = mallinfo2();
    return m.arena + m.hblkhd;
}

size_t hash_table_octets() {
    return mon_hash != nullptr ? (size_t{1} << mon_hash_bits) * sizeof(*mon_hash) : 0;
}

size_t resident() {
    long pages = 0, rss = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    if (std::fscanf(f, "%ld %ld", &pages, &rss) != 2) rss = 0;
    std::fclose(f);
    return static_cast<size_t>(rss) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

struct fill_result {
    uint32_t entries = 0;
    uint32_t alloc = 0;
    size_t growth = 0;
    size_t rss_growth = 0;
    int hash_bits = 0;
    double ns_per_packet = 0;
};

// Fills a fresh list of the given depth; every packet arrives in the same
// second, so no entry is old enough to be recycled before the list is full.
fill_result fill(uint32_t depth, recvbuf& rb) {
    init_mon();
    const size_t before = from_allocator();
    const size_t rss_before = resident();
    mon_start(MON_BY_CONFIG);
    mru_maxdepth = depth;
    rb.recv_length = 48;
    rb.recv_buffer[0] = 0x23;
    rb.recv_time = lfp{T0, 0};
    const uint32_t packets = depth + depth / 10 + 100; // past full depth
    const auto t0 = std::chrono::steady_clock::now();
    for (uint32_t n = 0; n < packets; ++n) {
        rb.recv_srcadr = sockaddr_u{};
        rb.recv_srcadr.sa4.sin_family = AF_INET;
        rb.recv_srcadr.sa4.sin_port = htons(4000);
        rb.recv_srcadr.sa4.sin_addr.s_addr = htonl(0x0a000000u + n);
        ntp_monitor(&rb, 0);
    }
    const auto t1 = std::chrono::steady_clock::now();
    fill_result r;
    r.entries = mru_entries;
    r.alloc = mru_alloc;
    r.hash_bits = mon_hash_bits;
    const size_t after = from_allocator() + hash_table_octets();
    r.growth = after > before ? after - before : 0;
    const size_t rss_after = resident();
    r.rss_growth = rss_after > rss_before ? rss_after - rss_before : 0;
    r.ns_per_packet = std::chrono::duration<double, std::nano>(t1 - t0).count() / packets;
    init_mon();
    return r;
}

} // namespace

int main() {
    auto rb = std::make_unique<recvbuf>();
    bool ok = true;
    for (uint32_t depth : {13797u, 100000u}) {
        const fill_result r = fill(depth, *rb);
        if (r.entries < depth) {
            std::printf("MRU list of depth %u held only %u entries\n", depth, r.entries);
            ok = false;
            continue;
        }
        if (r.growth == 0) { // an allocator without figures (a sanitizer build)
            std::printf("MRU depth %u: %u entries; the allocator gives no figures\n", depth,
                        r.entries);
            continue;
        }
        const double per_entry = static_cast<double>(r.growth) / r.entries;
        const double rss_per_entry = static_cast<double>(r.rss_growth) / r.entries;
        char aim[48] = "";
        if (depth == 100000)
            std::snprintf(aim, sizeof aim, " (aim <= %.0f: %s)", AIM_OCTETS,
                          per_entry <= AIM_OCTETS ? "met" : "MISSED");
        std::printf("MRU depth %u: %u entries (%u records, %u hash buckets) in %zu octets: "
                    "%.1f octets per entry%s; resident %.1f an entry; record %zu octets, "
                    "ratio %.2f; %.0f ns per newcomer\n",
                    depth, r.entries, r.alloc, 1u << r.hash_bits, r.growth, per_entry, aim,
                    rss_per_entry, sizeof(mon_entry), per_entry / sizeof(mon_entry),
                    r.ns_per_packet);
    }
    return ok ? 0 : 1;
}
