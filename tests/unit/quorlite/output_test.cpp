// The texts of the result line: local time with the zone's standard
// offset, host and address, and the debug dumps.
#include "output.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "quor/textconv.h"
#include "socket_addresses.h"

namespace {

// Runs with TZ set, and puts the previous zone back afterwards.
class ZoneGuard {
  public:
    // The old value is copied into a string before setenv, which may change or free the text that
    // getenv points to. tzset makes the C library take up the new zone.
    explicit ZoneGuard(const char* tz) {
        if (const char* old = std::getenv("TZ")) saved_ = old, had_ = true;
        setenv("TZ", tz, 1);
        tzset();
    }
    // A variable that was not set is removed again rather than set to an empty text, which the C
    // library would treat as a zone of its own. The second tzset brings its state back in line.
    ~ZoneGuard() {
        if (had_)
            setenv("TZ", saved_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

  private:
    std::string saved_;
    // Tells a variable that was set but empty from one that was not set; saved_ is empty in both
    // cases.
    bool had_ = false;
};

// The port is 0 because the texts tested here show the address alone.
sockaddr_u v4(const char* text) {
    return testaddr::addr4(text, 0);
}

// The sign in a POSIX zone text is the reverse of the one printed: "XXX-1" is an hour east of UTC
// and shows as +0100.
TEST(TvToStr, LocalTimeWithStandardOffset) {
    // 2024-01-15 12:00:00 UTC and 2024-07-15 12:00:00 UTC.
    constexpr time_t winter = 1705320000;
    constexpr time_t summer = 1721044800;
    struct Row {
        const char* tz;
        time_t when;
        long usec;
        const char* want;
    };
    // In the first summer row 12:00 UTC becomes 14:00, two hours on, yet the offset printed is
    // +0100. In the last row the hours part of the offset is 0 and cannot carry a sign, so the
    // minus must come from the offset as a whole.
    const Row rows[] = {
        {"UTC0", winter, 0, "2024-01-15 12:00:00.000000 (+0000)"},
        {"XXX-1", winter, 123456, "2024-01-15 13:00:00.123456 (+0100)"},
        {"XXX5", winter, 7, "2024-01-15 07:00:00.000007 (-0500)"},
        {"XXX-5:30", winter, 999999, "2024-01-15 17:30:00.999999 (+0530)"},
        // Summer time moves the clock, not the offset shown.
        {"CET-1CEST,M3.5.0,M10.5.0/3", summer, 0, "2024-07-15 14:00:00.000000 (+0100)"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", winter, 0, "2024-01-15 13:00:00.000000 (+0100)"},
        {"EST5EDT,M3.2.0,M11.1.0", summer, 0, "2024-07-15 08:00:00.000000 (-0500)"},
        // Less than an hour west keeps its sign.
        {"XXX0:30", winter, 0, "2024-01-15 11:30:00.000000 (-0030)"},
    };
    for (const Row& r : rows) {
        // Lives for one row, so the previous zone is back before the next row sets its own.
        ZoneGuard zone(r.tz);
        EXPECT_EQ(tv_to_str(timeval{r.when, suseconds_t(r.usec)}), r.want) << r.tz;
    }
}

TEST(HostNameAddr, NameAndAddressOrAddressAlone) {
    const sockaddr_u a = v4("192.0.2.7");
    // When the name is the address itself, it is printed once.
    EXPECT_STREQ(hostnameaddr("192.0.2.7", &a), "192.0.2.7");
    EXPECT_STREQ(hostnameaddr("ntp.example", &a), "ntp.example 192.0.2.7");
    // 117 characters of name, a space and 9 of address make 127: the last
    // that fits; one more does not.
    const std::string fits(117, 'n');
    EXPECT_EQ(hostnameaddr(fits.c_str(), &a), fits + " 192.0.2.7");
    // The sizes in the error text include the closing null: 118 + 1 + 9 + 1 = 129, and for the
    // longer name 130 + 1 + 9 + 1 = 141. The name is not shortened to fit; the error text takes
    // its place.
    const std::string longer(118, 'n');
    EXPECT_STREQ(hostnameaddr(longer.c_str(), &a), "hostnameaddr ERROR have 128 (129 needed)");
    const std::string name130(130, 'n');
    EXPECT_STREQ(hostnameaddr(name130.c_str(), &a), "hostnameaddr ERROR have 128 (141 needed)");
}

TEST(AddressTexts, CopiesOfTheNumericText) {
    const sockaddr_u a = v4("198.51.100.1");
    EXPECT_EQ(ss_to_str(&a), "198.51.100.1");
    addrinfo ai{};
    // The address entry is filled by hand and points at this variable, so no resolver is needed
    // and there is nothing to free.
    sockaddr_in6 six{};
    six.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "2001:db8::1", &six.sin6_addr);
    ai.ai_family = AF_INET6;
    ai.ai_addr = reinterpret_cast<sockaddr*>(&six);
    ai.ai_addrlen = sizeof six;
    EXPECT_EQ(addrinfo_to_str(&ai), "2001:db8::1");
}

// Collects what a dump function prints. The text and its length are settled once the stream is
// closed, so they are read after fclose, and the buffer then belongs to the caller, who frees it.
std::string dump(void (*fn)(lfp, FILE*), lfp ts) {
    char* text = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&text, &len);
    fn(ts, out);
    std::fclose(out);
    std::string s(text, len);
    std::free(text);
    return s;
}

TEST(DebugDumps, FramedOctets) {
    const std::string dashes(80, '-');
    char* text = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&text, &len);
    // Ten octets show the line break after the eighth and a last line that is not full. Values are
    // printed in hexadecimal without a leading zero.
    const uint8_t octets[10] = {0xe3, 0, 1, 2, 3, 4, 5, 6, 0xff, 0x10};
    pkt_output(octets, out);
    std::fclose(out);
    const std::string got(text, len);
    std::free(text);
    EXPECT_EQ(
        got, dashes +
                 "\n0: e3 \t1: 0 \t2: 1 \t3: 2 \t4: 3 \t5: 4 \t6: 5 \t7: 6 \t\n8: ff \t9: 10 \t\n" +
                 dashes + "\n");

    // The seconds come first and the high octet leads: 0x80000001 gives 128, 0, 0, 1 and the
    // fraction 0x000000ff gives 0, 0, 0, 255. The binary dump pads each octet to eight digits.
    const lfp ts{0x80000001, 0x000000ff};
    EXPECT_EQ(dump(l_fp_output_dec, ts),
              dashes +
                  "\n0: 128 \t1: 0 \t2: 0 \t3: 1 \t4: 0 \t5: 0 \t6: 0 \t7: "
                  "255 \t\n" +
                  dashes + "\n");
    EXPECT_EQ(dump(l_fp_output_bin, ts),
              dashes +
                  "\n0: 10000000 1: 00000000 2: 00000000 3: 00000001 4: 00000000 5: 00000000 6: "
                  "00000000 7: 11111111 \n" +
                  dashes + "\n");
    EXPECT_EQ(dump(l_fp_output, ts), std::string(prettydate(&ts)) + "\n");
}

} // namespace
