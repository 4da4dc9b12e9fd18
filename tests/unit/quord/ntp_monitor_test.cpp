// The MRU list: records, order, recycling and the leaky-bucket rate limit,
// driven by receive time stamps only.
#include "ntp_monitor.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "ntp_io.h"
#include "ntp_restrict.h"
#include "quor/globals.h"
#include "quor/ntp_random.h"
#include "quor/recvbuff.h"
#include "quor/textconv.h"
#include "test_addresses.h"

namespace {

// The two bits the monitor clears while a source keeps within its rate. Tests pass both in and
// read the verdict from what comes back: neither bit means served, both mean limited with a kiss,
// and RES_LIMITED alone means limited in silence.
constexpr uint16_t RATE = RES_LIMITED | RES_KOD;
constexpr uint32_t T0 = 3900000000u; // an NTP era-0 time stamp in 2023

using testaddr::addr4;
using testaddr::addr6;

sockaddr_u nth_addr(uint32_t n) {
    sockaddr_u a{};
    a.sa4.sin_family = AF_INET;
    a.sa4.sin_port = htons(4000);
    a.sa4.sin_addr.s_addr = htonl(0x0a000000u + n);
    return a;
}

// Takes seconds after T0, which must not be negative, since a negative double has no defined
// conversion to uint32_t. The part after the point is scaled by 2^32: at(10.25) gives T0 + 10
// seconds and a fraction of 0x40000000.
lfp at(double seconds) {
    const double whole = std::floor(seconds);
    return lfp{T0 + static_cast<uint32_t>(whole),
               static_cast<uint32_t>((seconds - whole) * 4294967296.0)};
}

// The monitor keeps its list, hash table, counters and settings in globals, so each test starts
// and ends with a reset. packet() sends one reused buffer through ntp_monitor; the static helpers
// then read the state back by separate routes, the MRU links, the hash chains and the free list,
// whose counts have to agree.
class MonitorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        init_restrict();
        init_mon();
        ep_ = std::make_unique<interface>();
        // Three different numbers, so that a test can tell which one decided: a record's endpoint
        // is compared with ifnum, and a packet that came in on bfd is recorded as a broadcast.
        ep_->ifnum = 4;
        ep_->fd = 5;
        ep_->bfd = 6;
        rb_ = std::make_unique<recvbuf>();
    }
    void TearDown() override {
        // Tests change global settings such as ntp_minpoll and mru_maxdepth, and one raises debug.
        // Without this reset they would carry over into whatever runs next.
        init_mon();
        init_restrict();
        debug = 0;
    }

    // One packet from src at the given second, received on ep_ through fd.
    uint16_t packet(const sockaddr_u& src, double when, uint16_t flags = RATE,
                    uint8_t first_octet = 0x23, int fd = 5) {
        rb_->recv_srcadr = src;
        rb_->recv_time = at(when);
        rb_->dstadr = ep_.get();
        rb_->fd = fd;
        // The default 0x23 holds version 4 in bits 3 to 5 and mode 3, a client request, in the
        // lowest three bits.
        rb_->recv_buffer[0] = first_octet;
        rb_->recv_length = 48;
        return ntp_monitor(rb_.get(), flags);
    }

    // The list is a ring through mon_mru_list, so the walk ends when it is back at the head, not
    // at a null pointer. It does not use the hash table, and it finds a record whatever port it
    // holds, but only under the same IPv6 scope. The cost is linear in the list length.
    static mon_entry* entry_of(const sockaddr_u& a) {
        for (mon_entry* m = mon_mru_list.mru_older; m != &mon_mru_list; m = m->mru_older) {
            const sockaddr_u held = mon_entry_addr(m);
            if (sockaddr_eq(&held, &a)) return m;
        }
        return nullptr;
    }

    // Addresses in MRU order, most recent first.
    static std::vector<std::string> mru_order() {
        std::vector<std::string> out;
        char text[INET6_ADDRSTRLEN];
        for (mon_entry* m = mon_mru_list.mru_older; m != &mon_mru_list; m = m->mru_older) {
            out.emplace_back(inet_ntop(m->addr.family, m->addr.octets, text, sizeof text));
        }
        return out;
    }

    // Counts records by walking the 2^mon_hash_bits chains, so the table must exist, which takes
    // an earlier mon_start. A result that differs from mru_entries means a record is missing from
    // its chain or was left behind in one.
    static int hashed_entries() {
        int n = 0;
        for (size_t i = 0; i < (size_t{1} << mon_hash_bits); ++i) {
            for (mon_entry* m = mon_hash[i]; m != nullptr; m = m->hash_link)
                ++n;
        }
        return n;
    }

    // Free records are linked through hash_link, the field the hash chains also use, so a record
    // can be in a chain or on the free list but not in both.
    static int free_entries() {
        int n = 0;
        for (mon_entry* m = mon_free; m != nullptr; m = m->hash_link)
            ++n;
        return n;
    }

    std::unique_ptr<interface> ep_;
    std::unique_ptr<recvbuf> rb_;
};

// mon_start is not called here. The flags outside RATE must pass through untouched, and the null
// mon_hash shows that a packet does not create the table by itself.
TEST_F(MonitorTest, OffClearsOnlyTheRateBits) {
    const uint16_t all = 0x3fff;
    EXPECT_EQ(packet(addr4("192.0.2.1"), 0, all), all & ~RATE);
    EXPECT_EQ(mru_entries, 0u);
    EXPECT_EQ(mon_hash, nullptr);
}

// Each row: packets spaced evenly; the returned flags of every packet are
// compared with the row's expectation.
TEST_F(MonitorTest, LeakyBucketOverArrivalSequences) {
    // The expected figures follow from a bucket that loses one per elapsed second, rounded and
    // never below zero, and gains 6 per served packet. A packet is served if the drained level
    // plus 8 is under 64 and the gap is not too short. The first refusal sets the level to 72,
    // which is 64 + 8.
    struct Row {
        const char* name;
        double spacing;
        int packets;
        // 1-based packet numbers that get both bits, and that get limited alone.
        std::vector<int> limited_kod;
        std::vector<int> limited_only;
        int32_t final_bucket;
    };
    std::vector<int> limited_alone;
    // At one packet a second, packet 13 is served at 63 and packet 14 would reach 68, so it gets
    // the kiss and the level becomes 72. Packets 15 to 22 find 71 down to 64, still at the limit,
    // and are refused in silence. Packet 23 finds 63, below 64 but without room for 8 more, and
    // gets a new kiss.
    for (int i = 15; i <= 22; ++i)
        limited_alone.push_back(i);
    // At 5 s a served packet gains 6 and the gap drains 5, a net gain of 1: packet 2 leaves 6 and
    // packet 57 leaves 61. Packet 58 drains that to 56, and 56 + 8 reaches the limit of 64. At 6 s
    // gain and drain cancel out, so the level stays at 6.
    const Row rows[] = {
        {"every 6 s", 6.0, 60, {}, {}, 6},
        {"every 64 s", 64.0, 10, {}, {}, 6},
        {"every 5 s", 5.0, 58, {58}, {}, 72},
        {"every second", 1.0, 23, {14, 23}, limited_alone, 72},
        {"every 0.6 s rounds to 1 s", 0.6, 14, {14}, {}, 72},
        {"every 0.4 s rounds to 0 s", 0.4, 3, {2}, {3}, 72},
    };
    for (const Row& row : rows) {
        // Each row needs an empty list, or the same source would start with the bucket the
        // previous row left.
        init_mon();
        mon_start(MON_BY_CONFIG);
        const sockaddr_u src = addr4("198.51.100.7");
        // RES_NOQUERY travels along to show that the monitor changes only the two rate bits and
        // hands back the others.
        const uint16_t given = RATE | RES_NOQUERY;
        for (int n = 1; n <= row.packets; ++n) {
            uint16_t want = RES_NOQUERY;
            for (int k : row.limited_kod)
                if (k == n) want = given;
            for (int k : row.limited_only)
                if (k == n) want = RES_NOQUERY | RES_LIMITED;
            EXPECT_EQ(packet(src, (n - 1) * row.spacing, given), want)
                << row.name << " packet " << n;
        }
        const mon_entry* m = entry_of(src);
        ASSERT_NE(m, nullptr) << row.name;
        EXPECT_EQ(m->bucket, row.final_bucket) << row.name;
        EXPECT_EQ(m->count, row.packets) << row.name;
        EXPECT_EQ(mru_entries, 1u) << row.name;
    }
}

TEST_F(MonitorTest, FirstPacketIsNeverLimited) {
    mon_start(MON_BY_CONFIG);
    EXPECT_EQ(packet(addr4("192.0.2.1"), 0, RATE | RES_NOPEER), RES_NOPEER);
    // A second one in the same second fills the bucket at once.
    EXPECT_EQ(packet(addr4("192.0.2.1"), 0.1, RATE | RES_NOPEER), RATE | RES_NOPEER);
    // 72 is the limit of 64 plus one headway of 8, so the source has to stay quiet for several
    // seconds before it is served again.
    EXPECT_EQ(entry_of(addr4("192.0.2.1"))->bucket, 72);
    EXPECT_EQ(entry_of(addr4("192.0.2.1"))->restrict_flags, RATE | RES_NOPEER);
}

// The poll exponent sets both step and limit. With 4 the step is 16, the limit 128 and the gain 14
// a packet, so at one a second packet 11 would reach 133 and is the first refused. The minimum
// spacing works apart from the bucket: with 5, gaps of 3 s are refused at once and gaps of 4 s
// pass until packet 30 reaches 64.
TEST_F(MonitorTest, SettingsChangeTheBucket) {
    struct Row {
        uint8_t minpoll;
        int minpkt;
        double spacing;
        int first_limited; // 0 = never within 40 packets
    };
    const Row rows[] = {
        {3, 2, 1.0, 14}, {4, 2, 1.0, 11}, {3, 0, 0.0, 12},
        {3, 5, 3.0, 2},  {3, 5, 4.0, 30}, {3, 5, 4.5, 0},
    };
    for (const Row& row : rows) {
        init_mon();
        // Set after init_mon, which resets the monitor, and before mon_start, so that each row
        // runs with its own pair of values.
        ntp_minpoll = row.minpoll;
        ntp_minpkt = row.minpkt;
        mon_start(MON_BY_CONFIG);
        int first = 0;
        // Stops at the first refusal. The 4.5 s row counts each gap as 5 s, gains 1 a packet and
        // would be limited only at packet 58, beyond the 40 tried, so it expects 0.
        for (int n = 1; n <= 40 && first == 0; ++n) {
            if (packet(addr4("192.0.2.9"), (n - 1) * row.spacing) & RES_LIMITED) first = n;
        }
        EXPECT_EQ(first, row.first_limited)
            << int(row.minpoll) << "/" << row.minpkt << "/" << row.spacing;
    }
}

TEST_F(MonitorTest, EntryFieldsAndMruOrder) {
    mon_start(MON_BY_CONFIG);
    packet(addr4("192.0.2.1", 1000), 0, 0, 0x1b);
    // Descriptor 6 is the endpoint's bfd, which makes this a broadcast. Descriptor 7 further down
    // matches neither socket and counts as unicast.
    packet(addr4("192.0.2.2"), 1, RES_NOQUERY, 0x23, 6);
    ep_->flags |= EP_MCASTOPEN;
    packet(addr6("2001:db8::3"), 2, 0, 0x23, 5);
    packet(addr4("192.0.2.4"), 3, 0, 0x23, 7);
    EXPECT_EQ(mru_order(),
              (std::vector<std::string>{"192.0.2.4", "2001:db8::3", "192.0.2.2", "192.0.2.1"}));
    // Same address with a new port, flags and first octet. The record moves to the front and takes
    // over the new values, while its first time stamp stays.
    packet(addr4("192.0.2.1", 1001), 10.25, RES_NOPEER, 0x24);
    EXPECT_EQ(mru_order(),
              (std::vector<std::string>{"192.0.2.1", "192.0.2.4", "2001:db8::3", "192.0.2.2"}));

    const mon_entry* a = entry_of(addr4("192.0.2.1"));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->first, at(0));
    EXPECT_EQ(a->last, at(10.25));
    EXPECT_EQ(a->count, 2);
    EXPECT_EQ(a->mode_version, 0x24); // version 4, mode 4
    EXPECT_EQ(ntohs(mon_entry_addr(a).sa4.sin_port), 1001);
    EXPECT_EQ(a->restrict_flags, RES_NOPEER);
    EXPECT_TRUE(mon_entry_on(a, ep_.get()));
    EXPECT_EQ(a->endpoint, 4);
    // The second packet arrived on fd 5 with EP_MCASTOPEN already set, yet the record still says
    // unicast, as it did when it was made.
    EXPECT_EQ(a->cast, MON_CAST_UNICAST);
    EXPECT_EQ(entry_of(addr4("192.0.2.2"))->cast, MON_CAST_BROADCAST);
    EXPECT_EQ(entry_of(addr4("192.0.2.2"))->restrict_flags, RES_NOQUERY);
    EXPECT_EQ(entry_of(addr6("2001:db8::3"))->cast, MON_CAST_MULTICAST);
    EXPECT_EQ(entry_of(addr4("192.0.2.4"))->cast, MON_CAST_UNICAST);
    EXPECT_EQ(mru_entries, 4u);
    EXPECT_EQ(mru_peakentries, 4u);
    EXPECT_EQ(hashed_entries(), 4);
    // Head links: newest through mru_older, oldest through mru_newer.
    EXPECT_EQ(mon_mru_list.mru_newer, entry_of(addr4("192.0.2.2")));
    EXPECT_EQ(mon_mru_list.mru_older, a);
}

// Five packets make three records: one for the IPv4 address under both ports, and one for each
// scope of fe80::1. A link-local address names a different host on each link, so the scope has to
// be part of the key.
TEST_F(MonitorTest, SameEntryIgnoresPortButNotScope) {
    mon_start(MON_BY_CONFIG);
    packet(addr4("192.0.2.1", 1000), 0);
    packet(addr4("192.0.2.1", 2000), 10);
    packet(addr6("fe80::1", 123, 2), 20);
    packet(addr6("fe80::1", 123, 3), 30);
    packet(addr6("fe80::1", 124, 3), 40);
    EXPECT_EQ(mru_entries, 3u);
    // Looked up with port 0, although the record holds port 124 from the latest packet.
    EXPECT_EQ(entry_of(addr6("fe80::1", 0, 3))->count, 2);
    const sockaddr_u held = mon_entry_addr(entry_of(addr6("fe80::1", 0, 3)));
    EXPECT_EQ(ntohs(held.sa6.sin6_port), 124);
    EXPECT_EQ(held.sa6.sin6_scope_id, 3u);
}

// The list may grow to 600 before age counts at all. Starting the monitor allocates a first block
// of 53 records, and later blocks of 53 follow when the free ones run out.
TEST_F(MonitorTest, BelowMinDepthEveryNewcomerGetsARecord) {
    mon_start(MON_BY_CONFIG);
    EXPECT_EQ(mru_alloc, 53u);
    EXPECT_EQ(mon_hash_bits, 10);
    for (uint32_t i = 0; i < 600; ++i)
        packet(nth_addr(i), i * 100.0); // oldest always idle far beyond the maximum age
    EXPECT_EQ(mru_entries, 600u);
    EXPECT_EQ(mon_mem_increments, 12); // ceil(600 / 53)
    EXPECT_EQ(mru_alloc, 636u);
    EXPECT_EQ(hashed_entries(), 600);
    // At the minimum depth an idle oldest entry is recycled instead.
    packet(nth_addr(600), 600 * 100.0);
    // 36 of the 636 records are still free at this point, so the oldest one is reused because of
    // its age and not for want of space.
    EXPECT_EQ(mru_entries, 600u);
    EXPECT_EQ(entry_of(nth_addr(0)), nullptr);
    EXPECT_NE(entry_of(nth_addr(600)), nullptr);
    EXPECT_EQ(mru_alloc, 636u);
}

// The minimum depth of 2 lets age decide from the third source on. Ages are rounded to whole
// seconds and must exceed 64, so 64 adds a record and 64.6, rounded to 65, recycles one.
TEST_F(MonitorTest, IdleOldestIsRecycledBelowMaxDepth) {
    mru_mindepth = 2;
    mon_start(MON_BY_CONFIG);
    packet(addr4("192.0.2.1"), 0);
    packet(addr4("192.0.2.2"), 10);
    // The pointer is kept to prove below that the record is refilled in place and not freed and
    // replaced by another.
    mon_entry* oldest = entry_of(addr4("192.0.2.1"));
    packet(addr4("192.0.2.3"), 64); // age 64: not more than the maximum age
    EXPECT_EQ(mru_entries, 3u);
    packet(addr4("192.0.2.4"), 64.6); // age 65 after rounding
    EXPECT_EQ(mru_entries, 3u);
    EXPECT_EQ(entry_of(addr4("192.0.2.1")), nullptr);
    EXPECT_EQ(entry_of(addr4("192.0.2.4")), oldest); // the same record, refilled
    EXPECT_EQ(oldest->count, 1);
    EXPECT_EQ(oldest->first, at(64.6));
    EXPECT_EQ(hashed_entries(), 3);
    EXPECT_EQ(mru_peakentries, 3u);
}

// Full: no free record and the maximum depth reached.
class FullListTest : public MonitorTest {
  protected:
    // Three records, a maximum depth of 3 and a very high maximum age leave a newcomer only one
    // way in: taking the oldest record by the age rule under test. The three sources share one
    // time stamp, so nth_addr(0) is oldest only by order of arrival. The assertion at the end
    // leaves this helper, not the calling test.
    void fill(double when) {
        init_mon();
        mru_initalloc = 3;
        mru_mindepth = 1;
        mru_maxdepth = 3;
        mru_maxage = 100000;
        mon_start(MON_BY_CONFIG);
        for (uint32_t i = 0; i < 3; ++i)
            packet(nth_addr(i), when);
        ASSERT_EQ(mon_free, nullptr);
    }
};

TEST_F(FullListTest, OldEnoughOldestIsAlwaysReplaced) {
    ntp_srandom(1);
    // Repeated because a replacement left to chance could succeed once by luck. Fifty out of fifty
    // shows that the chance has reached 1 at this age.
    for (int round = 0; round < 50; ++round) {
        fill(0);
        EXPECT_EQ(packet(nth_addr(100), 750, RATE | RES_NOPEER), RES_NOPEER); // 750 = 3000 / 4
        EXPECT_EQ(mru_entries, 3u);
        EXPECT_EQ(entry_of(nth_addr(0)), nullptr);
        EXPECT_NE(entry_of(nth_addr(100)), nullptr);
    }
    EXPECT_EQ(mru_alloc, 3u);
}

// The chance grows with the age of the oldest record and reaches 1 at 750 s, so an age of 60 s
// gives 60 / 750 = 0.08. The standard deviation over 2000 rounds is about 12, which puts both
// bounds some five deviations or more away from 160.
TEST_F(FullListTest, NewcomerReplacesOldestByChance) {
    ntp_srandom(12345);
    int replaced = 0;
    const int rounds = 2000;
    for (int round = 0; round < rounds; ++round) {
        // The list is rebuilt so that each round draws at the same age of 60 s. A newcomer that
        // got in would otherwise change what the next round finds.
        fill(0);
        const uint16_t got = packet(nth_addr(100), 60, RATE | RES_NOPEER);
        EXPECT_EQ(got, RES_NOPEER); // recorded or not, never limited
        EXPECT_EQ(mru_entries, 3u);
        EXPECT_EQ(mru_alloc, 3u);
        if (entry_of(nth_addr(100)) != nullptr) {
            ++replaced;
            EXPECT_EQ(entry_of(nth_addr(0)), nullptr);
        } else {
            EXPECT_NE(entry_of(nth_addr(0)), nullptr);
        }
    }
    // Expected 0.08 of the rounds (160); wide bounds for the seeded draw.
    EXPECT_GT(replaced, 100);
    EXPECT_LT(replaced, 230);
}

TEST_F(FullListTest, ZeroMonitorAgeAlwaysReplaces) {
    ntp_srandom(3);
    for (int round = 0; round < 20; ++round) {
        fill(0);
        // Set after fill(), whose init_mon call resets the monitor. The oldest record has age 0 as
        // well, so this covers the case where age alone would give no chance of replacement.
        mon_age = 0;
        packet(nth_addr(100), 0);
        EXPECT_NE(entry_of(nth_addr(100)), nullptr);
        EXPECT_EQ(entry_of(nth_addr(0)), nullptr);
    }
}

// An age of 0.2 s rounds to 0, which gives a newcomer no chance, so none of the 50 gets in.
TEST_F(FullListTest, FreshOldestIsKept) {
    ntp_srandom(7);
    fill(0);
    for (uint32_t i = 100; i < 150; ++i)
        packet(nth_addr(i), 0.2);
    EXPECT_NE(entry_of(nth_addr(0)), nullptr);
    EXPECT_EQ(mru_entries, 3u);
}

// The rows fit the whole part of log2(maxdepth / 8 + 1), held between 4 and 16: 127 gives 16 and 4
// bits, 255 gives 32 and 5 bits, 13797 gives 1725 and 10 bits. The packet then shows that a table
// of that size can be used.
TEST_F(MonitorTest, HashSizeFollowsMaxDepth) {
    const struct {
        uint32_t maxdepth;
        int bits;
    } rows[] = {{0, 4},      {7, 4},           {127, 4},         {255, 5},
                {13797, 10}, {8u * 65535, 16}, {0xffffffffu, 16}};
    for (const auto& row : rows) {
        init_mon();
        mru_maxdepth = row.maxdepth;
        mon_start(MON_BY_CONFIG);
        EXPECT_EQ(mon_hash_bits, row.bits) << row.maxdepth;
        packet(addr4("192.0.2.1"), 0);
        EXPECT_EQ(hashed_entries(), 1);
    }
}

// Addresses that the plain address hash (sock_hash) puts all in one
// bucket: in each pair of octets (2k, 2k+1), 37 * a + b stays the same.
std::vector<sockaddr_u> colliding_addresses(size_t count) {
    std::vector<sockaddr_u> out;
    // Seven base-7 digits give 7^7 = 823,543 different addresses; a larger count would bring
    // repeats.
    for (uint32_t n = 0; out.size() < count; ++n) {
        sockaddr_u a{};
        a.sa6.sin6_family = AF_INET6;
        a.sa6.sin6_port = htons(123);
        uint8_t* o = a.sa6.sin6_addr.s6_addr;
        o[0] = 0x20;
        o[1] = 0x01;
        uint32_t digits = n; // base 7: one of 7 colliding pairs per octet pair
        for (int k = 1; k < 8; ++k) {
            const uint8_t d = static_cast<uint8_t>(digits % 7);
            digits /= 7;
            o[2 * k] = d;
            // Keeps 37 * d + b at 255 for each pair. The digit can go no higher than 6, where b is
            // 33; with 7 it would fall below zero and wrap.
            o[2 * k + 1] = static_cast<uint8_t>(255 - 37 * d);
        }
        out.push_back(a);
    }
    return out;
}

size_t longest_chain() {
    size_t longest = 0;
    for (size_t i = 0; i < (size_t{1} << mon_hash_bits); ++i) {
        size_t n = 0;
        for (mon_entry* m = mon_hash[i]; m != nullptr; m = m->hash_link)
            ++n;
        longest = std::max(longest, n);
    }
    return longest;
}

// The table grows with the entries whatever the configured depth, and its
// hash is keyed: neither many sources nor sources chosen to collide in the
// plain address hash make long chains, so they cannot slow every lookup.
TEST_F(MonitorTest, ChainsStayShortForManySourcesAndForChosenOnes) {
    struct Row {
        const char* what;
        uint32_t sources;
        bool colliding;
    };
    const Row rows[] = {{"100,000 sources, depth 100,000", 100000, false},
                        {"5,000 sources colliding in sock_hash", 5000, true}};
    for (const Row& row : rows) {
        init_mon();
        mru_maxdepth = 100000;
        mon_start(MON_BY_CONFIG);
        const std::vector<sockaddr_u> spray =
            row.colliding ? colliding_addresses(row.sources) : std::vector<sockaddr_u>{};
        // Checks the premise of the row: if these addresses did not collide in sock_hash, the
        // short chains below would prove nothing about the keyed hash.
        if (row.colliding) {
            for (const sockaddr_u& a : spray)
                ASSERT_EQ(sock_hash(&a), sock_hash(&spray[0])) << row.what;
        }
        for (uint32_t i = 0; i < row.sources; ++i)
            packet(row.colliding ? spray[i] : nth_addr(i), 0);
        EXPECT_EQ(mru_entries, row.sources) << row.what;
        EXPECT_EQ(hashed_entries(), static_cast<int>(row.sources)) << row.what;
        // 100,000 entries need at least 17 bits here, more than the 16 that mon_start picks at
        // most, so the table must have grown while the packets came in.
        EXPECT_LE(mru_entries, size_t{1} << mon_hash_bits) << row.what << ": under one a bucket";
        EXPECT_LE(longest_chain(), 16U) << row.what;
        // Every entry is still found after the table grew.
        for (uint32_t i = 0; i < row.sources; i += 997)
            EXPECT_NE(entry_of(row.colliding ? spray[i] : nth_addr(i)), nullptr) << row.what;
        // entry_of walks the list, so this packet is what tests the monitor's own lookup through
        // the table. A miss would make a second record and leave the count at 1.
        EXPECT_EQ(packet(row.colliding ? spray[1] : nth_addr(1), 0.5, 0), 0) << row.what;
        EXPECT_EQ(entry_of(row.colliding ? spray[1] : nth_addr(1))->count, 2) << row.what;
    }
}

// mon_enabled is a set of reasons, and the records live as long as one of them is left. Stopping
// the last reason moves all records to the free list: 60 sources took two blocks of 53, hence 106
// free. The peak count survives the stop.
TEST_F(MonitorTest, StartAndStopByReason) {
    mon_start(MON_OFF);
    EXPECT_EQ(mon_enabled, MON_OFF);
    mon_start(MON_BY_CONFIG);
    mon_start(MON_BY_RESTRICT);
    EXPECT_EQ(mon_enabled, MON_BY_CONFIG | MON_BY_RESTRICT);
    for (uint32_t i = 0; i < 60; ++i)
        packet(nth_addr(i), i);
    mon_stop(MON_BY_RESTRICT);
    EXPECT_EQ(mon_enabled, MON_BY_CONFIG);
    EXPECT_EQ(mru_entries, 60u);
    mon_stop(MON_BY_RESTRICT); // not set: nothing
    EXPECT_EQ(mru_entries, 60u);
    mon_stop(MON_BY_CONFIG);
    EXPECT_EQ(mon_enabled, MON_OFF);
    EXPECT_EQ(mru_entries, 0u);
    EXPECT_EQ(mon_mru_list.mru_older, &mon_mru_list);
    EXPECT_EQ(hashed_entries(), 0);
    EXPECT_EQ(free_entries(), 106);
    EXPECT_EQ(mru_peakentries, 60u);

    // Restarting reuses the records.
    mon_start(MON_BY_RESTRICT);
    EXPECT_EQ(packet(nth_addr(1), 1000), 0);
    EXPECT_EQ(entry_of(nth_addr(1))->count, 1);
    EXPECT_EQ(mru_alloc, 106u);
}

TEST_F(MonitorTest, RestrictionsStartAndStopTheMonitor) {
    const sockaddr_u net = addr4("10.0.0.0"), mask = addr4("255.0.0.0");
    hack_restrict(RESTRICT_ADD_FLAGS, &net, &mask, 0, RES_LIMITED | RES_KOD, 0);
    EXPECT_EQ(mon_enabled, MON_BY_RESTRICT);
    hack_restrict(RESTRICT_REMOVE_ENTRY, &net, &mask, 0, 0, 0);
    EXPECT_EQ(mon_enabled, MON_OFF);
}

// The chain that reception runs: restrictions give the flags, the monitor
// decides. A flood gets one kiss-o'-death and then silence; a polite
// client of the same network keeps being served.
TEST_F(MonitorTest, FloodGetsOneKissThenSilence) {
    const sockaddr_u any = addr4("0.0.0.0");
    hack_restrict(RESTRICT_ADD_FLAGS, &any, &any, 0, RES_LIMITED | RES_KOD, 0);
    ASSERT_EQ(mon_enabled, MON_BY_RESTRICT);
    const sockaddr_u flood = addr4("192.0.2.66"), polite = addr4("192.0.2.77");
    int kisses = 0, dropped = 0, served = 0;
    // 200 packets 0.05 s apart: the first is served and the second gets the kiss. After that each
    // gap rounds to 0, so the bucket never drains and the other 198 are dropped. The polite source
    // sends one packet every 2 s, at i = 0, 40, 80, 120 and 160.
    for (int i = 0; i < 200; ++i) {
        const double t = i * 0.05;
        const uint16_t f = packet(flood, t, restrictions(&flood));
        if ((f & RES_LIMITED) && (f & RES_KOD))
            ++kisses;
        else if (f & RES_LIMITED)
            ++dropped;
        if (i % 40 == 0)
            EXPECT_EQ(packet(polite, t, restrictions(&polite)), 0) << i;
        else
            continue;
        ++served;
    }
    EXPECT_EQ(kisses, 1);
    EXPECT_EQ(dropped, 198);
    EXPECT_EQ(served, 5);
    // One hit for each restrictions() call: 200 for the flood and 5 for the polite client.
    EXPECT_EQ(restrict_def4.hits, 205u);
}

// Control and private requests: a burst of 64 passes, then one a second
// (an eighth of the 8-s average interval); time since any packet of the
// source drains the bucket; other sources and the NTP bucket keep apart.
TEST_F(MonitorTest, RequestsHaveABurstThenAnEighthOfTheInterval) {
    mon_start(MON_BY_RESTRICT);
    const sockaddr_u src = addr4("192.0.2.66");
    auto request = [&](double when) {
        rb_->recv_srcadr = src;
        rb_->recv_time = at(when);
        rb_->dstadr = ep_.get();
        rb_->recv_buffer[0] = 0x16; // version 2, mode 6
        rb_->recv_length = 12;
        return mon_query_allowed(rb_.get(), RATE);
    };
    // The rows run in order against one source and one bucket, each starting from the level the
    // previous one left, so they cannot be reordered or run alone. After the first burst, ten
    // quiet seconds earn ten answers.
    struct Row {
        const char* what;
        double start, spacing;
        int requests, answered;
    };
    const Row rows[] = {
        {"100 in one second", 0, 0.01, 100, MON_QUERY_BURST},
        {"then one in the same second", 1.0, 0, 1, 0},
        {"ten seconds later, ten more", 11.0, 0.001, 12, 10},
        {"one a second goes on", 13.0, 1.0, 30, 30},
        {"two a second: about half", 43.0, 0.5, 40, 21},
        {"after 64 s of quiet, a burst again", 128.0, 0.01, 70, MON_QUERY_BURST},
    };
    for (const Row& row : rows) {
        int answered = 0;
        for (int i = 0; i < row.requests; ++i)
            answered += request(row.start + i * row.spacing) ? 1 : 0;
        EXPECT_EQ(answered, row.answered) << row.what;
    }
    mon_entry* e = entry_of(src);
    ASSERT_NE(e, nullptr);
    // Refused requests are counted too, so the sum covers all that were sent and not only the
    // answered ones.
    EXPECT_EQ(e->count, 100 + 1 + 12 + 30 + 40 + 70);
    EXPECT_EQ(e->mode_version, 0x16);
    EXPECT_EQ(e->restrict_flags, RES_LIMITED) << "the last request was refused, without a kiss";
    // Its NTP packets keep their own bucket: the next one is served, also
    // when it comes right after a request.
    EXPECT_EQ(packet(src, 128.9), 0);
    // A second source has its own burst.
    rb_->recv_srcadr = addr4("192.0.2.67");
    EXPECT_TRUE(mon_query_allowed(rb_.get(), RATE));

    // The monitor off: nothing is recorded or refused.
    init_mon();
    EXPECT_TRUE(request(0));
    EXPECT_EQ(mru_entries, 0u);
}

// What monitoring tools send at their usual rates is never held.
TEST_F(MonitorTest, MonitoringToolsAtTheirUsualRatesAreAnswered) {
    struct Row {
        const char* what;
        int requests; // in one command, 10 ms apart
        double every; // seconds between commands
        int commands;
    };
    // Bursts of 41 and 61 stay under the 64 allowed, and the pauses of 60 and 120 s earn back at
    // least as much at one a second. Three requests every 10 s and four every 300 s use less than
    // they earn.
    const Row rows[] = {
        {"quorquery -p, 40 associations, once a minute", 41, 60, 30},
        {"quorquery -p, 60 associations, every two minutes", 61, 120, 10},
        {"collectd, 3 requests every 10 s", 3, 10, 360},
        {"check_ntp_peer, 4 requests every 5 minutes", 4, 300, 12},
    };
    const sockaddr_u src = addr4("192.0.2.90");
    for (const Row& row : rows) {
        init_mon();
        mon_start(MON_BY_RESTRICT);
        int held = 0;
        for (int c = 0; c < row.commands; ++c) {
            for (int i = 0; i < row.requests; ++i) {
                rb_->recv_srcadr = src;
                rb_->recv_time = at(c * row.every + i * 0.01);
                rb_->recv_length = 12;
                held += mon_query_allowed(rb_.get(), RATE) ? 0 : 1;
            }
        }
        EXPECT_EQ(held, 0) << row.what;
    }
}

TEST_F(MonitorTest, ClearInterfaceFreesItsEntries) {
    mon_start(MON_BY_CONFIG);
    auto other = std::make_unique<interface>();
    other->ifnum = 5;
    other->fd = 9;
    other->bfd = -1;
    for (uint32_t i = 0; i < 20; ++i) {
        rb_->recv_srcadr = nth_addr(i);
        rb_->recv_time = at(i);
        // Odd sources go to the second endpoint and even ones to ep_. packet() is not used here
        // because it ties each packet to ep_.
        rb_->dstadr = i % 2 ? other.get() : ep_.get();
        rb_->fd = i % 2 ? 9 : 5;
        rb_->recv_length = 48;
        ntp_monitor(rb_.get(), 0);
    }
    const int free_before = free_entries();
    mon_clearinterface(other.get());
    EXPECT_EQ(mru_entries, 10u);
    EXPECT_EQ(hashed_entries(), 10);
    EXPECT_EQ(free_entries(), free_before + 10);
    for (uint32_t i = 0; i < 20; ++i)
        EXPECT_EQ(entry_of(nth_addr(i)) != nullptr, i % 2 == 0) << i;
    // Clearing an endpoint that has no entries left must change nothing.
    mon_clearinterface(other.get());
    EXPECT_EQ(mru_entries, 10u);
    mon_clearinterface(ep_.get());
    EXPECT_EQ(mru_entries, 0u);
    EXPECT_EQ(mon_mru_list.mru_newer, &mon_mru_list);
}

TEST_F(MonitorTest, OddInputsStayInBounds) {
    // Empty datagram, no endpoint, block sizes of 0, a huge poll exponent
    // and a receive time that goes backwards.
    mru_initalloc = 0;
    // Block sizes of 0 and below still have to yield a record when one is needed: mru_alloc goes
    // up by one for each new source.
    mru_incalloc = -5;
    ntp_minpoll = 40;
    mon_start(MON_BY_CONFIG);
    rb_->recv_srcadr = addr4("192.0.2.1");
    rb_->recv_time = at(100);
    rb_->dstadr = nullptr;
    rb_->recv_length = 0;
    // Leftover data in an empty datagram. mode_version must stay 0, which shows that the octet is
    // not read when the length is 0.
    rb_->recv_buffer[0] = 0xff;
    EXPECT_EQ(ntp_monitor(rb_.get(), RATE), 0);
    const mon_entry* m = entry_of(addr4("192.0.2.1"));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->mode_version, 0);
    EXPECT_EQ(m->cast, MON_CAST_UNICAST);
    EXPECT_EQ(mru_alloc, 1u);
    EXPECT_EQ(packet(addr4("192.0.2.2"), 101), 0);
    EXPECT_EQ(mru_alloc, 2u);
    // Backwards by far more than the bucket can hold.
    rb_->recv_srcadr = addr4("192.0.2.3");
    rb_->recv_length = 48;
    rb_->recv_time = lfp{5, 0};
    EXPECT_EQ(ntp_monitor(rb_.get(), RATE), 0);
    EXPECT_EQ(ntp_monitor(rb_.get(), RATE), RATE); // same second: bucket full
    rb_->recv_time = lfp{5 + 0x80000001u, 0};      // read as 2^31 - 1 seconds back
    EXPECT_EQ(ntp_monitor(rb_.get(), RATE), RES_LIMITED);
    // The negative interval raises the level instead of draining it, so the sum has to stop at
    // INT32_MAX and not overflow. Going 2^31 - 1 seconds forward again takes off exactly that
    // much, and the next packet is served.
    EXPECT_EQ(entry_of(addr4("192.0.2.3"))->bucket, INT32_MAX);
    rb_->recv_time = lfp{5, 0}; // and as far forward again
    EXPECT_EQ(ntp_monitor(rb_.get(), RATE), 0);
}

TEST_F(MonitorTest, TraceWithDebug) {
    mon_start(MON_BY_CONFIG);
    packet(addr4("192.0.2.1"), 0);
    // Raised after the first packet, so that the captured output holds only the line of the
    // second. Its headway of 8 is the empty bucket plus the step of 8, and the limit is eight such
    // steps.
    debug = 2;
    testing::internal::CaptureStdout();
    packet(addr4("192.0.2.1"), 3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "MRU: interval 3 headway 8 limit 64\n");
}

} // namespace
