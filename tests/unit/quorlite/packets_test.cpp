// The request's octets, the verdicts on replies, offset and distance, and
// the result line.
#include "packets.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "../libquor/log_capture.h"
#include "client_keys.h"
#include "clock_setting.h"
#include "kod_db.h"
#include "query_engine.h"
#include "quor/authkeys.h"
#include "quor/clock_iface.h"
#include "quor/ntp_packet.h"
#include "quor/systime.h"
#include "quor/wire_bytes.h"
#include "quorlite_main.h"
#include "sim_clock.h"

namespace {

// The transmit time of the request that the replies answer. A server returns it as the origin
// time, and the client matches the two to recognise its own answer.
const lfp kSentXmt{0xe9000000, 0x12345678};

sockaddr_u server() {
    sockaddr_u a{};
    a.sa4.sin_family = AF_INET;
    a.sa4.sin_port = htons(123);
    inet_pton(AF_INET, "192.0.2.7", &a.sa4.sin_addr);
    return a;
}

// The secret is copied without its closing null, and key_len says how much of the buffer counts.
client_key key(int id, const EVP_MD* md, const char* secret) {
    client_key k{};
    k.key_id = id;
    k.key_type = EVP_MD_get_type(md);
    k.key_len = int(std::strlen(secret));
    std::memcpy(k.key_seq, secret, size_t(k.key_len));
    return k;
}

// What a server's reply may be made of.
struct reply_spec {
    // The defaults describe a good reply, so a row names just what it changes. Designated
    // initialisers must follow the declaration order, so moving a field can break the rows.
    uint8_t leap = LEAP_NOWARNING;
    uint8_t version = 4;
    uint8_t mode = MODE_SERVER;
    uint8_t stratum = 2;
    // Exactly four octets are copied from here, so the text must have at least that many, counting
    // nulls.
    const char* refid = "GPS\0";
    lfp org = kSentXmt;
    std::optional<lfp> xmt = std::nullopt; // the origin time unless given
    size_t extra = 0;                      // zero octets after the header (before a MAC)
    int mac_key = 0;                       // key identifier of a MAC; 0 for none
    const EVP_MD* md = nullptr;
    const char* secret = "";
    bool bad_mac = false;
};

// Puts the datagram together from front to back: header, extension octets, then the MAC. The order
// matters, since the digest covers everything in front of it.
std::vector<uint8_t> build(const reply_spec& s) {
    pkt r{};
    r.leap_version_mode = PKT_LI_VN_MODE(s.leap, s.version, s.mode);
    r.stratum = s.stratum;
    r.precision = -20;
    r.org = s.org;
    r.rec = s.org;
    r.xmt = s.xmt.value_or(s.org);
    std::vector<uint8_t> out(LEN_PKT_NOMAC + s.extra);
    pkt_build(r, out);
    // Written over the built header as raw octets, so a kiss code reaches the wire letter by
    // letter.
    std::memcpy(out.data() + PKT_OFF_REFID, s.refid, 4);
    // From 16 octets up the extra part becomes an extension field with its type in the high half
    // and its length in the low half: 28 octets give 0x0002001c. Shorter extras stay zero and
    // stand for a bare key identifier or a length that fits nothing.
    if (s.extra >= 16) put_be32(out, LEN_PKT_NOMAC, 0x00020000u | uint32_t(s.extra));
    if (s.mac_key != 0) {
        // Where the MAC starts. The key identifier goes here, and the digest is taken over the
        // octets before it, so the identifier itself is not covered.
        const size_t at = out.size();
        out.resize(at + 4);
        put_be32(out, at, uint32_t(s.mac_key));
        uint8_t d[MAC_DIGEST_ROOM];
        const unsigned n =
            mac_digest(EVP_MD_get_type(s.md),
                       std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.secret),
                                                std::strlen(s.secret)),
                       std::span<const uint8_t>(out).first(at), d);
        out.insert(out.end(), d, d + n);
        // One flipped bit in the last digest octet leaves the length and the key identifier right,
        // so the digest comparison alone can reject the reply.
        if (s.bad_mac) out.back() ^= 1;
    }
    return out;
}

// The keys, settings, kiss database and complaint allowance are globals of the client, so they are
// reset around each test. The fixture also holds the request that replies are matched against.
class Packets : public ::testing::Test {
  protected:
    void SetUp() override {
        init_client_keys();
        init_quorlite_settings();
        init_kod_db();
        init_clock_setting();
        init_query_engine();
        // The transmit time is the one part of the request that the replies built here refer to;
        // the rest stays zero.
        put_lfp(spkt_, PKT_OFF_XMT, kSentXmt);
    }
    void TearDown() override {
        init_client_keys();
        init_quorlite_settings();
        init_kod_db();
        init_query_engine();
    }
    // Gives one datagram to process_pkt as if it came from the test server. A positive result is
    // the length of a usable reply; the verdict codes are not positive.
    int verdict(const std::vector<uint8_t>& r, bool* answers = nullptr) {
        const sockaddr_u s = server();
        return process_pkt(r, &s, MODE_SERVER, spkt_, "sock_cb", answers);
    }
    uint8_t spkt_[QUORLITE_REQ_MAX]{};
};

TEST_F(Packets, RequestOctets) {
    // The seconds are already on the NTP scale and go out unchanged. Half a million microseconds
    // is half a second, so the fraction is 0x80000000.
    const timeval tv{0xe9000001, 500000};
    uint8_t buf[QUORLITE_REQ_MAX];
    // Filled with ones so that any octet the function fails to clear shows up in the checks.
    std::memset(buf, 0xff, sizeof buf);
    ntpver = 3;
    EXPECT_EQ(generate_pkt(buf, tv, -1, nullptr), 48);
    // 0xdb is 11 011 011 in binary: two bits of leap, three of version and three of mode.
    EXPECT_EQ(buf[0], 0xdb); // leap 3, version 3, client
    EXPECT_EQ(buf[1], 0);
    EXPECT_EQ(buf[2], 8);
    for (size_t i = 3; i < 40; ++i)
        EXPECT_EQ(buf[i], 0) << i;
    EXPECT_EQ(get_lfp(buf, PKT_OFF_XMT).seconds, 0xe9000001u);
    EXPECT_EQ(get_lfp(buf, PKT_OFF_XMT).fraction, 0x80000000u);
    EXPECT_EQ(buf[48], 0) << "the rest of the buffer is cleared";
    // (1 us * 2^32 + 500000) / 10^6, rounded down.
    EXPECT_EQ(generate_pkt(buf, timeval{1, 1}, -1, nullptr), 48);
    // 4294967296 + 500000 = 4295467296, and a millionth of that is 4295. Without the added half
    // million the result would be 4294, so this value checks the rounding.
    EXPECT_EQ(get_lfp(buf, PKT_OFF_XMT).fraction, 4295u);

    const client_key md5 = key(7, EVP_md5(), "secret");
    const client_key sha1 = key(8, EVP_sha1(), "secret");
    // The lengths are header, key identifier and digest: 48 + 4 + 16 = 68 for MD5 and 48 + 4 + 20
    // = 72 for SHA1.
    EXPECT_EQ(generate_pkt(buf, tv, 7, &md5), 68);
    EXPECT_EQ(get_be32(buf, 48), 7u);
    EXPECT_EQ(auth_md5(std::span<const uint8_t>(buf, 68), 48, 16, md5), 1);
    EXPECT_EQ(generate_pkt(buf, tv, 8, &sha1), 72);
    EXPECT_EQ(auth_md5(std::span<const uint8_t>(buf, 72), 48, 20, sha1), 1);
    client_key none = md5;
    // When no digest comes out, the request goes back to the bare 48 octets, without a key
    // identifier left on its own.
    none.key_type = 0; // no digest can be made
    EXPECT_EQ(generate_pkt(buf, tv, 7, &none), 48);
}

TEST_F(Packets, LeapVersionModeClamped) {
    uint8_t b[1];
    LogCapture log;
    // Each value is one past what its field can hold or the client accepts. All three are replaced
    // and reported separately, and the octet becomes 11 100 011, or 0xe3.
    set_li_vn_mode(b, 4, 9, 8);
    EXPECT_EQ(b[0], PKT_LI_VN_MODE(3, 4, 3));
    EXPECT_TRUE(log.contains("set_li_vn_mode: leap > 3, using max. 3"));
    EXPECT_TRUE(log.contains("set_li_vn_mode: version < 0 or > 7, using 4"));
    EXPECT_TRUE(log.contains("set_li_vn_mode: mode > 7, using client mode 3"));
    set_li_vn_mode(b, 0, 4, 4);
    EXPECT_EQ(b[0], 0x24);
}

TEST_F(Packets, Verdicts) {
    // Keys 1 and 2 are the ones the client knows. Identifier 9 in the rows below therefore stands
    // for an unknown key.
    keys.push_back(key(1, EVP_md5(), "md5key"));
    keys.push_back(key(2, EVP_sha1(), "sha1key"));
    struct Row {
        const char* what;
        reply_spec spec;
        // Matters for a reply whose MAC is absent, a crypto-NAK or made with an unknown key: these
        // fail when authentication was asked for and pass otherwise. A wrong digest under a known
        // key fails in both cases.
        bool authenticate;
        int want; // 0: the length
        // Separate from the verdict: a reply with leap 3 is refused and still counts as an answer,
        // while one with a wrong version is refused with the same verdict and does not.
        bool want_answers;
        const char* message;
    };
    reply_spec ext28;
    ext28.extra = 28;
    reply_spec ext16mac;
    ext16mac.extra = 16;
    ext16mac.mac_key = 1;
    ext16mac.md = EVP_md5();
    ext16mac.secret = "md5key";
    reply_spec md5;
    md5.mac_key = 1;
    md5.md = EVP_md5();
    md5.secret = "md5key";
    reply_spec sha1 = md5;
    sha1.mac_key = 2;
    sha1.md = EVP_sha1();
    sha1.secret = "sha1key";
    // Derived from the good SHA1 reply, so the damaged digest is the one difference between the
    // two rows.
    reply_spec forged = sha1;
    forged.bad_mac = true;
    reply_spec unknown_key = md5;
    unknown_key.mac_key = 9;
    // Four zero octets after the header are a key identifier of 0 without a digest, the form of a
    // crypto-NAK.
    reply_spec nak;
    nak.extra = 4;
    // Twelve octets are three words, which is neither a MAC nor a complete extension field; 48 +
    // 12 gives the 60 in the message.
    reply_spec words3;
    words3.extra = 12;
    // The order of the checks shows in rows with two faults. A DENY with leap 3 is still a kiss,
    // and a RATE with transmit time 0 is too, but a DENY whose origin does not match is dropped
    // before its code counts.
    const Row rows[] = {
        {"plain", {}, false, 0, true, nullptr},
        {"mode 2", {.mode = MODE_PASSIVE}, false, 0, true, nullptr},
        {"version 1", {.version = 1}, false, 0, true, nullptr},
        {"version 5", {.version = 5}, false, VERDICT_SERVER_BAD, false, "wrong version (5)"},
        {"version 0", {.version = 0}, false, VERDICT_SERVER_BAD, false, "wrong version (0)"},
        {"mode 3", {.mode = MODE_CLIENT}, false, VERDICT_SERVER_BAD, false, "mode 3 stratum 2"},
        {"leap 3", {.leap = LEAP_NOTINSYNC}, false, VERDICT_SERVER_BAD, true, "not in sync"},
        {"origin",
         {.org = lfp{0xe9000000, 0x12345679}},
         false,
         VERDICT_PACKET_BAD,
         false,
         "response org expected to match sent xmt"},
        {"DENY", {.stratum = 0, .refid = "DENY"}, false, VERDICT_KOD_DENY, true, nullptr},
        {"RSTR",
         {.leap = 3, .stratum = 0, .refid = "RSTR"},
         false,
         VERDICT_KOD_DENY,
         true,
         nullptr},
        {"RATE", {.stratum = 0, .refid = "RATE"}, false, VERDICT_KOD_RATE, true, nullptr},
        // Stratum 0 carries no time unless it is a kiss the client acts on.
        {"X code",
         {.leap = 3, .stratum = 0, .refid = "XDNY"},
         false,
         VERDICT_PACKET_BAD,
         false,
         "192.0.2.7 unspecified stratum, skipping this reply"},
        {"stratum 0 other",
         {.stratum = 0, .refid = "INIT"},
         false,
         VERDICT_PACKET_BAD,
         false,
         "unspecified stratum"},
        {"stratum 0, no code",
         {.stratum = 0, .refid = "\0\0\0\0"},
         false,
         VERDICT_PACKET_BAD,
         false,
         "unspecified stratum"},
        {"transmit time 0",
         {.xmt = lfp{}},
         false,
         VERDICT_PACKET_BAD,
         false,
         "192.0.2.7 transmit time 0, skipping this reply"},
        {"transmit time 0 in a kiss",
         {.stratum = 0, .refid = "RATE", .xmt = lfp{}},
         false,
         VERDICT_KOD_RATE,
         true,
         nullptr},
        {"transmit fraction only", {.xmt = lfp{0, 1}}, false, 0, true, nullptr},
        {"DENY not answering",
         {.stratum = 0, .refid = "DENY", .org = lfp{1, 2}},
         false,
         VERDICT_PACKET_BAD,
         false,
         "response org"},
        {"one extension field", ext28, false, 0, true, nullptr},
        {"field and MAC", ext16mac, true, 0, true, nullptr},
        {"MD5 MAC", md5, true, 0, true, nullptr},
        {"SHA1 MAC", sha1, true, 0, true, nullptr},
        {"SHA1 MAC not asked for", sha1, false, 0, true, nullptr},
        {"forged MAC", forged, true, VERDICT_AUTH_FAILED, false, nullptr},
        {"forged MAC not asked for", forged, false, VERDICT_AUTH_FAILED, false, nullptr},
        {"no MAC", {}, true, VERDICT_AUTH_FAILED, false, nullptr},
        {"unknown key", unknown_key, true, VERDICT_AUTH_FAILED, false, nullptr},
        {"unknown key not asked for", unknown_key, false, 0, true, nullptr},
        {"crypto-NAK", nak, true, VERDICT_AUTH_FAILED, false, nullptr},
        {"crypto-NAK not asked for", nak, false, 0, true, nullptr},
        {"three words", words3, false, VERDICT_PACKET_BAD, false, "Incredible packet length: 60"},
    };
    for (const Row& r : rows) {
        // Complaints are limited in number, so without this reset a later row could miss its
        // message although the verdict is right.
        init_query_engine(); // a fresh allowance of complaints
        client_opts.authenticate = r.authenticate;
        const std::vector<uint8_t> pkt_data = build(r.spec);
        LogCapture log;
        // Starts as the opposite of the expected value, so the check fails if process_pkt leaves
        // the flag unwritten.
        bool answers = !r.want_answers;
        const int got = verdict(pkt_data, &answers);
        // A wanted value of 0 stands for success, where the result is the length of the whole
        // datagram, MAC and fields included.
        EXPECT_EQ(got, r.want == 0 ? int(pkt_data.size()) : r.want) << r.what;
        EXPECT_EQ(answers, r.want_answers) << r.what;
        if (r.message != nullptr) {
            EXPECT_TRUE(log.contains(r.message)) << r.what << ": " << log.text();
        }
    }
}

// After the header and any extension fields, what remains must be nothing, 4 octets (identifier
// alone), 20 (with MD5) or 24 (with SHA1). No key is loaded and authentication is not asked for,
// so zeros can stand in the place of a MAC.
TEST_F(Packets, LengthsAndExtensionFields) {
    struct Row {
        size_t len;
        // The high half is the field's type and the low half its length in octets, header
        // included: 0x00010010 is type 1 with 16 octets.
        uint32_t field_word; // first word after the header, 0 for none
        bool usable;
    };
    // In the row of 76 octets, a field of 16 leaves 76 - 48 - 16 = 12, or three words, which is no
    // MAC. In the last row the field of 28 octets reaches exactly to the end and nothing is left
    // over.
    const Row rows[] = {
        {47, 0, false},
        {49, 0, false},
        {48, 0, true},
        {52, 0, true},
        {56, 0, false},
        {64, 0, false},
        {68, 0, true},
        {72, 0, true},
        {76, 0x00010010, false},
        {48 + 32, 0x00010010, false},     // a field, then 4 words: no MAC is that long
        {48 + 16 + 20, 0x00010010, true}, // field, then MAC of 5 words
        {48 + 32, 0x0001000c, false},     // a 12-octet field is too short
        {48 + 32, 0x00010012, false},     // not a multiple of 4
        {48 + 32, 0x00010100, false},     // past the end
        {48 + 28, 0x0001001c, true},      // the field is all of it
    };
    for (const Row& r : rows) {
        std::vector<uint8_t> d = build({});
        // Cuts the header for 47 and pads with zeros for longer rows. The field word is written
        // only if four octets follow the header, which keeps the write inside the buffer.
        d.resize(r.len, 0);
        if (r.field_word != 0 && r.len >= 52) put_be32(d, 48, r.field_word);
        LogCapture log;
        const int v = verdict(d);
        EXPECT_EQ(v > 0, r.usable) << r.len << " " << std::hex << r.field_word;
    }
}

TEST_F(Packets, OffsetAndDistance) {
    // The request leaves at 0 s, arrives at +1 s, the reply leaves at +1.5 s and returns at +2 s.
    // The root values have 16 bits of fraction, so 0x00018000 is 98304 / 65536 = 1.5.
    pkt r{};
    r.leap_version_mode = 0x24;
    r.precision = -10;
    r.org = lfp{0xe9000000, 0};
    r.rec = lfp{0xe9000001, 0};          // +1 s
    r.xmt = lfp{0xe9000001, 0x80000000}; // +1.5 s
    r.rootdelay = 0x00018000;            // 1.5 s
    r.rootdisp = 0x00004000;             // 0.25 s
    std::vector<uint8_t> d(LEN_PKT_NOMAC);
    pkt_build(r, d);
    // The arrival time is on the Unix scale, unlike the stamps in the packet, so the distance
    // between the two epochs is taken off.
    const timeval dst{time_t(0xe9000002u - JAN_1970), 0}; // +2 s
    double offset = 0, precision = 0, dist = 0;
    // The offset is the mean of the two differences, (1 - 0.5) / 2 = 0.25. Their sum of 0.5 goes
    // into the distance with the root delay: 2 / 3 + 0.25 + 0.000015, about 0.916682. A precision
    // of -10 means 2^-10 s.
    offset_calculation(d, dst, &offset, &precision, &dist);
    // t21 = 1, t34 = -0.5
    EXPECT_DOUBLE_EQ(offset, 0.25);
    EXPECT_DOUBLE_EQ(precision, 1.0 / 1024);
    EXPECT_DOUBLE_EQ(dist, (0.5 + 1.5) / 3 + 0.25 + 0.000015);
}

// The digits follow the decimal size of the precision: 2^-4 is 0.0625 and gives one, 2^-10 is
// about 0.001 and gives three. The count stays between 0 and 6, since the line shows no more than
// microseconds.
TEST(OffsetDigits, FromThePrecision) {
    EXPECT_EQ(offset_digits(1.0), 0);
    EXPECT_EQ(offset_digits(std::ldexp(1.0, -4)), 1);
    EXPECT_EQ(offset_digits(std::ldexp(1.0, -10)), 3);
    EXPECT_EQ(offset_digits(std::ldexp(1.0, -20)), 6);
    EXPECT_EQ(offset_digits(std::ldexp(1.0, -100)), 6);
    EXPECT_EQ(offset_digits(std::ldexp(1.0, 100)), 0);
}

// Runs the result line against a simulated clock in UTC, so the printed time can be compared as
// text and the calls that would set the clock are counted instead of reaching the system.
class ResultLine : public Packets {
  protected:
    void SetUp() override {
        Packets::SetUp();
        // The clock is swapped before init_systime, so the time state is set up with the simulated
        // one in place. The previous one is kept for TearDown.
        prior_ = set_clock_iface(&clock_);
        init_systime();
        setenv("TZ", "UTC0", 1);
        tzset();
        unsetenv("QUORLITE_PRETEND_TIME");
    }
    void TearDown() override {
        // The simulated clock is a member and dies with the fixture, so the program must stop
        // pointing at it here.
        set_clock_iface(prior_);
        init_systime();
        unsetenv("TZ");
        unsetenv("QUORLITE_PRETEND_TIME");
        tzset();
        Packets::TearDown();
    }
    // The reply as the sim clock's now, offset by the given seconds.
    std::vector<uint8_t> reply(double offset_s, uint8_t stratum) {
        lfp now{};
        const double t = clock_.now();
        // Moves the Unix time to the NTP scale: 1800000000 + 2208988800 = 4008988800, which still
        // fits 32 bits. The half second becomes 0.5 * 2^32 = 0x80000000.
        now.seconds = uint32_t(int64_t(t) + JAN_1970);
        now.fraction = uint32_t((t - std::floor(t)) * 4294967296.0);
        lfp later = now;
        lfp_add(later, lfp_from_double(offset_s));
        pkt r{};
        r.leap_version_mode = 0x24;
        r.stratum = stratum;
        r.precision = -20;
        r.org = now;
        // Receive and transmit time are equal and the origin is the present, so both differences
        // are the given offset and so is their mean.
        r.rec = later;
        r.xmt = later;
        std::vector<uint8_t> d(LEN_PKT_NOMAC);
        pkt_build(r, d);
        return d;
    }
    int handle(const std::vector<uint8_t>& d) {
        const sockaddr_u s = server();
        // The first argument is what process_pkt returns for a usable reply, its length, so the
        // verdict step is left out here.
        return handle_pkt(int(d.size()), d, &s, "ntp.example");
    }
    simclock::sim_clock clock_{1800000000.5};
    clock_iface* prior_ = nullptr;
};

TEST_F(ResultLine, TextAndClockSetting) {
    {
        LogCapture log;
        // The error shown is (0.6 + 0.6) / 3 + 0.000015 = 0.400015, as the root values are zero. A
        // stratum of 0 is printed as s16.
        EXPECT_EQ(handle(reply(0.6, 0)), 0);
        EXPECT_TRUE(log.contains("2027-01-15 08:00:00.500000 (+0000) +0.600000 +/- 0.400015 "
                                 "ntp.example 192.0.2.7 s16\n"))
            << log.text();
    }
    EXPECT_EQ(time_derived, 1);
    EXPECT_EQ(clock_.calls.clock_settime + clock_.calls.settimeofday, 0) << "not asked to set";

    client_opts.step = true;
    EXPECT_EQ(handle(reply(0.6, 3)), 0);
    EXPECT_EQ(time_adjusted, 1);
    // Either system call may do the step, so the two counts are added.
    const int steps = clock_.calls.clock_settime + clock_.calls.settimeofday;
    EXPECT_EQ(steps, 1);
    LogCapture log;
    // With stepping alone allowed, 0.3 s is too little for a step: the line is marked as excess
    // and the clock is left as it is.
    EXPECT_EQ(handle(reply(0.3, 3)), 0);
    EXPECT_TRUE(log.contains(" s3 [excess]\n")) << log.text();
    EXPECT_EQ(clock_.calls.clock_settime + clock_.calls.settimeofday, steps);
}

// A pretended time is for display and calculation; even with stepping allowed, none of the three
// calls that change the clock may happen.
TEST_F(ResultLine, PretendTimeNeverSetsTheClock) {
    client_opts.step = true;
    setenv("QUORLITE_PRETEND_TIME", "1700000000", 1);
    LogCapture log;
    EXPECT_EQ(handle(reply(0, 2)), 0);
    // The whole seconds are replaced and the fraction of .5 stays. The reply's own stamps agree
    // with each other, so the first difference is 0 and the second is 1800000000 - 1700000000;
    // half of that is the offset of 50000000.
    EXPECT_TRUE(log.contains("2023-11-14 22:13:20.500000 (+0000) +50000000.000000 ")) << log.text();
    EXPECT_EQ(time_adjusted, 0);
    EXPECT_EQ(clock_.calls.clock_settime + clock_.calls.settimeofday + clock_.calls.adjtime, 0);
}

// The first argument decides, not the datagram: the same DENY packet goes in each time, and it is
// recorded only under the DENY verdict. A bad server gives -1, the other verdicts here give 1.
TEST_F(ResultLine, VerdictsWithoutAResult) {
    const sockaddr_u s = server();
    const std::vector<uint8_t> d = build({.stratum = 0, .refid = "DENY"});
    EXPECT_EQ(handle_pkt(VERDICT_SERVER_BAD, d, &s, "n"), -1);
    EXPECT_EQ(handle_pkt(VERDICT_PACKET_BAD, d, &s, "n"), 1);
    EXPECT_EQ(handle_pkt(VERDICT_AUTH_FAILED, d, &s, "n"), 1);
    EXPECT_EQ(handle_pkt(VERDICT_KOD_RATE, d, &s, "n"), 1);
    EXPECT_TRUE(kod_db.empty());
    LogCapture log;
    EXPECT_EQ(handle_pkt(VERDICT_KOD_DENY, d, &s, "ntp.example"), 1);
    EXPECT_TRUE(log.contains("KOD code DENY from 192.0.2.7 ntp.example")) << log.text();
    ASSERT_EQ(kod_db.size(), 1u);
    // The entry is stored under the numeric address, not under the name the user gave, which
    // appears just in the message.
    EXPECT_STREQ(kod_db[0].hostname, "192.0.2.7");
    EXPECT_STREQ(kod_db[0].type, "DENY");
    EXPECT_EQ(time_derived, 0);
}

} // namespace
