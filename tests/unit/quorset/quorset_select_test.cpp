// quorset's filter and selection over servers whose samples the test sets.
#include "quorset_test_support.h"

namespace {

using namespace quorset_test;
using quorset::opts;
using quorset::server_rec;

constexpr sfp S(double seconds) {
    return double_to_sfp(seconds);
}

class Select : public QuorsetTest {
  protected:
    // A server as the filter left it: its delay, offset and dispersion,
    // with a header that passes every test.
    server_rec& candidate(const char* addr, int stratum, double delay, double offset,
                          double dispersion = 0.01, int precision = -20) {
        server_rec& s = add(addr);
        s.stratum = uint8_t(stratum);
        s.leap = 0;
        s.precision = int8_t(precision);
        s.delay = S(delay);
        s.offset = secs(offset);
        s.soffset = S(offset);
        s.dispersion = ufp(S(dispersion));
        s.org = lfp{3900000000u, 0};
        s.reftime = lfp{3900000000u - 64, 0};
        return s;
    }
};

TEST_F(Select, FilterOrdersByDelayAndSumsTheDispersion) {
    server_rec& s = add("127.0.0.2");
    const double delays[] = {0.03, 0.0, 0.02, 0.05};
    const double offsets[] = {0.1, 0.0, 0.12, 0.08};
    for (int i = 0; i < 4; ++i)
        quorset::server_data(s, S(delays[i]), secs(offsets[i]), 0);
    quorset::clock_filter(s);
    EXPECT_EQ(s.delay, S(0.02));
    EXPECT_EQ(s.soffset, S(0.12));
    EXPECT_NEAR(lfp_to_double(s.offset), 0.12, 1e-9);
    // Position 1: the 0.03 sample, 2: the 0.05 one, 3: the missing one.
    const uint32_t want = uint32_t(S(0.12) - S(0.1)) / 2 + uint32_t(S(0.12) - S(0.08)) / 4 +
                          quorset::NTP_MAXDISPERSE / 8;
    EXPECT_EQ(s.dispersion, want);
}

TEST_F(Select, FilterOfAServerWithoutSamples) {
    server_rec& s = add("127.0.0.2");
    for (int i = 0; i < 4; ++i)
        quorset::server_data(s, 0, lfp{}, 0);
    s.offset = secs(1);
    quorset::clock_filter(s);
    EXPECT_EQ(s.delay, 0);
    EXPECT_TRUE(lfp_is_zero(s.offset));
    EXPECT_EQ(s.dispersion, quorset::NTP_MAXDISPERSE);
}

TEST_F(Select, FilterCapsEachContributionAndUsesOnlyTheWantedSamples) {
    opts.sys_samples = 2;
    server_rec& s = add("127.0.0.2");
    quorset::server_data(s, S(0.02), secs(30000), 0);
    quorset::server_data(s, S(0.03), secs(-30000), 0);
    quorset::server_data(s, S(0.01), secs(0), 0); // beyond sys_samples
    quorset::clock_filter(s);
    EXPECT_EQ(s.delay, S(0.02));
    EXPECT_EQ(s.dispersion, quorset::NTP_MAXDISPERSE / 2) << "60000 s counts as 64 s";
}

TEST_F(Select, DropsEachUnsuitableServerWithItsText) {
    struct Case {
        void (*spoil)(server_rec&);
        const char* text;
    };
    const Case cases[] = {
        {[](server_rec& s) { s.delay = 0; }, "no data"},
        {[](server_rec& s) { s.stratum = 16; }, "strata too high"},
        {[](server_rec& s) { s.delay = S(8.01); }, "server too far away"},
        {[](server_rec& s) { s.leap = 3; }, "Leap not in sync"},
        {[](server_rec& s) { s.reftime.seconds = s.org.seconds + 1; }, "server is very broken"},
        {[](server_rec& s) { s.reftime.seconds = s.org.seconds - 86400; },
         "Server has gone too long without sync"},
        {[](server_rec& s) { s.trust = 0x80; }, "Server is untrusted"},
    };
    debug = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        quorset::init_quorset();
        server_rec& s = candidate("127.0.0.2", 2, 0.01, 0.1);
        c.spoil(s);
        testing::internal::CaptureStdout();
        EXPECT_EQ(quorset::clock_select(), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  std::string("127.0.0.2: Server dropped: ") + c.text + "\n");
    }
    // The edges that pass: a delay of 8 s, a reference time just under a day old.
    quorset::init_quorset();
    server_rec& s = candidate("127.0.0.2", 15, 8.0, 0.1);
    s.reftime.seconds = s.org.seconds - 86399;
    EXPECT_EQ(quorset::clock_select(), &s);
}

TEST_F(Select, LowerStratumFirstThenDispersion) {
    server_rec& one = candidate("127.0.0.2", 1, 0.05, 0.1, 0.1);
    candidate("127.0.0.3", 2, 0.01, 0.1, 0.01);
    EXPECT_EQ(quorset::clock_select(), &one);
}

TEST_F(Select, AtMostTwoStrataRemain) {
    // With the stratum-3 servers the offset 0 of the first would be the
    // one clustered away; without them it is kept.
    server_rec& a = candidate("127.0.0.2", 1, 0.01, 0.0);
    candidate("127.0.0.3", 2, 0.01, 1.0);
    candidate("127.0.0.4", 3, 0.01, 1.0);
    candidate("127.0.0.5", 3, 0.01, 1.0);
    EXPECT_EQ(quorset::clock_select(), &a);
}

TEST_F(Select, WithinAStratumTheShortestDelayLeads) {
    candidate("127.0.0.2", 2, 0.08, 0.1, 0.001);
    server_rec& near = candidate("127.0.0.3", 2, 0.02, 0.1, 0.05);
    candidate("127.0.0.4", 2, 0.05, 0.1, 0.002);
    EXPECT_EQ(quorset::clock_select(), &near);
}

TEST_F(Select, FiveCandidatesAtMost) {
    // Five with long delays; a sixth with the shortest delay would lead,
    // but with the largest dispersion it finds no place.
    for (int i = 0; i < 5; ++i) {
        char addr[16];
        std::snprintf(addr, sizeof addr, "127.0.0.%d", 2 + i);
        candidate(addr, 1, 0.5, 0.1, 0.01);
    }
    server_rec& sixth = candidate("127.0.0.9", 1, 0.01, 0.1, 0.5);
    EXPECT_NE(quorset::clock_select(), &sixth);
    // With the smallest dispersion it pushes the last one out.
    sixth.dispersion = ufp(S(0.001));
    EXPECT_EQ(quorset::clock_select(), &sixth);
}

TEST_F(Select, ClusteringRemovesTheOutlier) {
    candidate("127.0.0.2", 2, 0.05, 0.1);
    server_rec& b = candidate("127.0.0.3", 2, 0.03, 0.1);
    candidate("127.0.0.4", 2, 0.01, 5.0); // the nearest, far off
    EXPECT_EQ(quorset::clock_select(), &b);
}

TEST_F(Select, ClusteringStopsWithinThePrecision) {
    // The first lies 1600 (16.16) from the two others: its badness is
    // 1600 * (3/4 + 9/16) = 2100, above 1679 but within 1679 + 2^-6 s,
    // when 2^-6 s is the finest precision of the three.
    for (int precision : {-20, -6}) {
        SCOPED_TRACE(precision);
        quorset::init_quorset();
        server_rec& a = candidate("127.0.0.2", 2, 0.01, 0.0, 0.01, precision);
        server_rec& b = candidate("127.0.0.3", 2, 0.02, 0.0, 0.01, precision);
        candidate("127.0.0.4", 2, 0.03, 0.0, 0.01, precision);
        for (server_rec* s : {&b, quorset::run.sys_servers[2].get()})
            s->soffset = 1600;
        EXPECT_EQ(quorset::clock_select(), precision == -6 ? &a : &b);
    }
}

} // namespace
