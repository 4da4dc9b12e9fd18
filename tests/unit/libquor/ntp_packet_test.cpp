/*
 * Checks the NTP packet codec on one hand-written 48-octet reply and on trailers appended to it.
 * pkt_parse turns the octets into a pkt, and pkt_build must give the same octets back. Behind the
 * header, pkt_trailer_next classifies the item at one offset, while pkt_find_mac has to get past
 * the extension fields to the MAC. The trailer table runs both on the same bytes, so a row shows
 * the first item and the final outcome side by side.
 */
#include "quor/ntp_packet.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "quor/wire_bytes.h"

namespace {

// A server reply as it stands on the wire, field by field.
constexpr std::array<uint8_t, LEN_PKT_NOMAC> kReply = {
    0xe4, 0x00, 0x0a, 0xec, // leap 3, version 4, mode 4; stratum 0; poll 10; precision -20
    0x00, 0x01, 0x80, 0x00, // root delay 1.5 s
    0x80, 0x00, 0x00, 0x01, // root dispersion
    'R',  'A',  'T',  'E',  // reference ID
    0xee, 0xf4, 0x50, 0x76, 0x00, 0x00, 0x00, 0x01, // reference time
    0xee, 0xf4, 0x50, 0x77, 0x11, 0x11, 0x11, 0x11, // origin
    0xee, 0xf4, 0x50, 0x78, 0x22, 0x22, 0x22, 0x22, // receive
    0xee, 0xf4, 0x50, 0x79, 0xff, 0xff, 0xff, 0xff, // transmit
};

TEST(NtpPacket, HeaderFieldsDecodeAndEncodeInWireOrder) {
    const std::optional<pkt> p = pkt_parse(kReply);
    ASSERT_TRUE(p);
    EXPECT_EQ(PKT_LEAP(p->leap_version_mode), LEAP_NOTINSYNC);
    EXPECT_EQ(PKT_VERSION(p->leap_version_mode), NTP_VERSION);
    EXPECT_EQ(PKT_MODE(p->leap_version_mode), MODE_SERVER);
    EXPECT_EQ(PKT_TO_STRATUM(p->stratum), STRATUM_UNSPEC);
    EXPECT_EQ(p->ppoll, 10);
    // The octet 0xec is read as signed: 236 - 256 = -20.
    EXPECT_EQ(p->precision, -20);
    EXPECT_EQ(p->rootdelay, 0x00018000U);
    EXPECT_EQ(p->rootdisp, 0x80000001U);
    EXPECT_EQ(std::memcmp(&p->refid, "RATE", 4), 0); // kept in wire order
    EXPECT_EQ(p->reftime, (lfp{0xeef45076, 1}));
    EXPECT_EQ(p->org, (lfp{0xeef45077, 0x11111111}));
    EXPECT_EQ(p->rec, (lfp{0xeef45078, 0x22222222}));
    EXPECT_EQ(p->xmt, (lfp{0xeef45079, 0xffffffff}));

    std::array<uint8_t, LEN_PKT_NOMAC + 4> out;
    out.fill(0x5a);
    pkt_build(*p, out);
    EXPECT_EQ(std::memcmp(out.data(), kReply.data(), LEN_PKT_NOMAC), 0);
    EXPECT_EQ(out[LEN_PKT_NOMAC], 0x5a); // nothing written after the header
}

TEST(NtpPacket, ShortDatagramHasNoHeader) {
    EXPECT_FALSE(pkt_parse({}));
    EXPECT_FALSE(pkt_parse(std::span<const uint8_t>(kReply).first(LEN_PKT_NOMAC - 1)));
    EXPECT_FALSE(pkt_find_mac(std::span<const uint8_t>(kReply).first(LEN_PKT_NOMAC - 1)));
    // A buffer one octet too short for the header ends the process instead of being overrun, and
    // the message must name LEN_PKT_NOMAC. EXPECT_DEATH makes the call in a child process, so the
    // test itself lives on.
    std::array<uint8_t, LEN_PKT_NOMAC - 1> small{};
    EXPECT_DEATH(pkt_build(pkt{}, small), "LEN_PKT_NOMAC");
}

TEST(NtpPacket, FieldHelpers) {
    // Leap 1, version 3 and mode 3 are the bits 01 011 011, which is 0x5b.
    EXPECT_EQ(PKT_LI_VN_MODE(LEAP_ADDSECOND, 3, MODE_CLIENT), 0x5b);
    EXPECT_EQ(PKT_LI_VN_MODE(7, 15, 15), 0xff); // each value kept to its bits
    EXPECT_EQ(PKT_TO_STRATUM(0), STRATUM_UNSPEC);
    EXPECT_EQ(PKT_TO_STRATUM(2), 2);
    EXPECT_EQ(STRATUM_TO_PKT(STRATUM_UNSPEC), STRATUM_PKT_UNSPEC);
    EXPECT_EQ(STRATUM_TO_PKT(NTP_MAXSTRATUM), NTP_MAXSTRATUM);
    // The type is the upper 16 bits and the length the lower 16, here 0x8201 and 32 octets.
    EXPECT_EQ(ext_field_type(0x82010020), 0x8201);
    EXPECT_EQ(ext_field_length(0x82010020), 0x20U);
}

// A code's characters stand in a refid as they stand on the wire.
TEST(NtpPacket, RefidOfText) {
    const struct {
        const char* text;
        std::array<uint8_t, 4> octets;
    } rows[] = {
        {"RATE", {'R', 'A', 'T', 'E'}},
        {"GPS", {'G', 'P', 'S', 0}}, // NULs after a short code
        {"", {0, 0, 0, 0}},
        {"LOOPY", {'L', 'O', 'O', 'P'}}, // only four are read
    };
    for (const auto& r : rows) {
        const uint32_t refid = refid_of_text(r.text);
        // Compares octets in memory, not numbers, so the rows hold on hosts of either byte order.
        EXPECT_EQ(std::memcmp(&refid, r.octets.data(), 4), 0) << r.text;
    }
    const std::optional<pkt> p = pkt_parse(kReply);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->refid, refid_of_text("RATE"));
    // Also shows that refid_of_text can be evaluated at compile time.
    static_assert(refid_of_text("RATE") != refid_of_text("DENY"));
}

// A datagram of the header followed by the given words.
std::vector<uint8_t> datagram(std::initializer_list<uint32_t> words, std::size_t extra = 0) {
    // The words go in big-endian and extra counts the zero octets after them, so datagram({9}, 16)
    // ends in a key ID of 9 and a 16-octet digest of zeros.
    std::vector<uint8_t> d(kReply.begin(), kReply.end());
    for (uint32_t w : words) {
        d.resize(d.size() + 4);
        put_be32(d, d.size() - 4, w);
    }
    d.resize(d.size() + extra, 0);
    return d;
}

TEST(NtpPacket, TrailerLengthRule) {
    using kind = pkt_trailer_item::kind;
    // first and first_length describe the item right behind the header, mac the outcome for the
    // whole trailer. No mac means a malformed trailer; a mac of length 0 means a well-formed one
    // that carries none.
    struct Row {
        const char* what;
        std::vector<uint8_t> data;
        kind first;
        std::size_t first_length;
        std::optional<pkt_mac> mac;
    };
    // In these rows a remainder of 4, 20 or 24 octets is a MAC and one of 28 is read as an
    // extension field. In the last row, fields of 8 and 28 octets lead from offset 48 to 56 and
    // then 84, which leaves 4 octets for the crypto-NAK.
    const Row rows[] = {
        {"basic packet", datagram({}), kind::end, 0, pkt_mac{48, 0, 0, false}},
        {"remainder not a multiple of 4", datagram({}, 2), kind::bad_length, 2, std::nullopt},
        {"crypto-NAK", datagram({7}), kind::mac, NAK_LEN, pkt_mac{48, 4, 7, false}},
        {"MD5 MAC", datagram({9}, 16), kind::mac, 20, pkt_mac{48, 20, 9, false}},
        {"longest MAC", datagram({9}, 20), kind::mac, MAX_MAC_LEN, pkt_mac{48, 24, 9, false}},
        {"field of length 0", datagram({0x02010000}, 24), kind::bad_length, 28, std::nullopt},
        {"field past the end", datagram({0x02010100}, 24), kind::bad_length, 28, std::nullopt},
        {"field length not a multiple of 4", datagram({0x0201001a}, 24), kind::bad_length, 28,
         std::nullopt},
        {"field filling the rest", datagram({0x0201001c}, 24), kind::ext_field, 28,
         pkt_mac{76, 0, 0, true}},
        {"field, then one of length 5", datagram({0x02010008, 0, 5}, 24), kind::ext_field, 8,
         std::nullopt}, // 28 octets after the first field: too many for a MAC
        {"field, then a MAC", datagram({0x02010008, 0, 5}, 16), kind::ext_field, 8,
         pkt_mac{56, 20, 5, true}},
        {"two fields, then a crypto-NAK", datagram({0x00020008, 0, 0x0002001c}, 24 + 4),
         kind::ext_field, 8, pkt_mac{84, 4, 0, true}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const pkt_trailer_item first = pkt_trailer_next(r.data, LEN_PKT_NOMAC);
        EXPECT_EQ(first.what, r.first);
        EXPECT_EQ(first.offset, LEN_PKT_NOMAC);
        EXPECT_EQ(first.length, r.first_length);
        const std::optional<pkt_mac> mac = pkt_find_mac(r.data);
        // Once both sides are known to agree, the test of mac alone covers the reads of r.mac
        // below.
        ASSERT_EQ(mac.has_value(), r.mac.has_value());
        if (!mac) continue;
        EXPECT_EQ(mac->offset, r.mac->offset);
        EXPECT_EQ(mac->length, r.mac->length);
        EXPECT_EQ(mac->keyid, r.mac->keyid);
        EXPECT_EQ(mac->has_ext, r.mac->has_ext);
    }
}

// A walk from the datagram's end, or from past it, ends.
TEST(NtpPacket, TrailerWalkEndsAtTheDatagramsEnd) {
    const std::vector<uint8_t> d = datagram({1});
    EXPECT_EQ(pkt_trailer_next(d, d.size()).what, pkt_trailer_item::kind::end);
    // The datagram is 52 octets long, so this offset is 60. A plain unsigned subtraction would
    // wrap to a huge remainder here instead of giving the end.
    EXPECT_EQ(pkt_trailer_next(d, d.size() + 8).what, pkt_trailer_item::kind::end);
}

} // namespace
