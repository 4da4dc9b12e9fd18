/*
 * Checks how NTP control messages (mode 6) are built and parsed: the 12-octet header, the frame
 * around its data, the status words and the line breaks in text. Expected values are literal
 * octets and bit patterns, so an error shared by builder and parser would still show. In the frame
 * cases a header goes into a zeroed datagram and is parsed back, and its count decides where the
 * data ends and a MAC may begin.
 */
#include "quor/control_message.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace {

// A read-variables request of version 2 for association 0x1234, sequence
// 0xabcd, status 0x0615, offset 0, with the 5 data octets "leap," padded.
const std::vector<uint8_t> kRequest = {0x16, 0x02, 0xab, 0xcd, 0x06, 0x15, 0x12, 0x34, 0x00, 0x00,
                                       0x00, 0x05, 'l',  'e',  'a',  'p',  ',',  0,    0,    0};

TEST(ControlMessage, HeaderRoundTrip) {
    const auto h = ctl_header_parse(kRequest);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->li_vn_mode, 0x16);
    EXPECT_EQ(CTL_VERSION(h->li_vn_mode), 2);
    EXPECT_EQ(CTL_PKT_MODE(h->li_vn_mode), CTL_MODE);
    EXPECT_EQ(CTL_OP(h->r_m_e_op), CTL_OP_READVAR);
    EXPECT_EQ(h->sequence, 0xabcd);
    EXPECT_EQ(h->status, 0x0615);
    EXPECT_EQ(h->associd, 0x1234);
    EXPECT_EQ(h->offset, 0);
    EXPECT_EQ(h->count, 5);

    std::array<uint8_t, CTL_HEADER_LEN> out{};
    // Building from the parsed numbers must give the first 12 request octets again, so 0xabcd has
    // to go out as ab, cd whatever the host's byte order.
    ctl_header_build(*h, out);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), kRequest.begin()));

    // Eleven octets are one short of a header, so nothing is returned.
    EXPECT_FALSE(ctl_header_parse(std::span(kRequest).first(11)));
    EXPECT_EQ(CTL_LI_VN_MODE(3, 4), 0xe6);
}

TEST(ControlMessage, FlagBitsAndErrorStatus) {
    const uint8_t op = CTL_RESPONSE | CTL_MORE | CTL_OP_READ_MRU;
    EXPECT_TRUE(CTL_ISRESPONSE(op));
    EXPECT_TRUE(CTL_ISMORE(op));
    EXPECT_FALSE(CTL_ISERROR(op));
    EXPECT_EQ(CTL_OP(op), 10);
    EXPECT_EQ(CTL_ERROR_STATUS(CERR_UNKNOWNVAR), 0x0500);
    EXPECT_EQ(CTL_ERROR_CODE(0x0600), CERR_BADVALUE);
}

struct FrameCase {
    const char* what;
    std::size_t length; // of kRequest-like datagram, count 5
    uint16_t count;
    ctl_frame_error error;
    std::size_t mac_len; // when accepted
};

// With count 5 the data ends at octet 17 and is padded to 20, but a MAC starts at the next
// multiple of 8, which is 24: 28 octets leave a MAC of 4, and 44 leave 20. With count 3 it starts
// at 16, so 20 octets leave 4.
TEST(ControlMessage, FrameLengths) {
    const FrameCase cases[] = {
        {"empty", 0, 0, ctl_frame_error::too_short, 0},
        {"eleven octets", 11, 0, ctl_frame_error::too_short, 0},
        {"bare header", 12, 0, ctl_frame_error::none, 0},
        {"fourteen octets", 14, 0, ctl_frame_error::not_padded, 0},
        {"count beyond data", 16, 5, ctl_frame_error::count_beyond, 0},
        {"count to the end", 20, 8, ctl_frame_error::none, 0},
        {"padded data", 20, 5, ctl_frame_error::none, 0},
        {"data and crypto-NAK", 28, 5, ctl_frame_error::none, 4},
        {"data and MD5 MAC", 44, 5, ctl_frame_error::none, 20},
        {"header and 24-octet MAC", 40, 0, ctl_frame_error::none, 24},
        {"MAC not covering 8-padding", 20, 3, ctl_frame_error::none, 4},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> d(c.length, 0);
        if (c.length >= 12) {
            ctl_header h{CTL_LI_VN_MODE(0, 4), CTL_OP_READVAR, 1, 0, 0, 0, c.count};
            ctl_header_build(h, d);
        }
        const auto r = ctl_frame_parse(d);
        EXPECT_EQ(r.error, c.error) << c.what;
        if (c.error != ctl_frame_error::none) continue;
        EXPECT_EQ(r.frame.data.size(), c.count) << c.what;
        // The data is a view into the datagram, so d must outlive r.
        EXPECT_EQ(r.frame.data.data(), d.data() + CTL_OFF_DATA) << c.what;
        EXPECT_EQ(r.frame.auth_len, ctl_auth_len(c.count)) << c.what;
        EXPECT_EQ(r.frame.mac.size(), c.mac_len) << c.what;
    }
}

// Both lengths include the header; the first rounds up to 4 octets, the second to 8.
TEST(ControlMessage, PaddedLengths) {
    EXPECT_EQ(ctl_padded_len(0), 12u);
    EXPECT_EQ(ctl_padded_len(1), 16u);
    EXPECT_EQ(ctl_padded_len(468), 480u);
    EXPECT_EQ(ctl_auth_len(3), 16u);
    EXPECT_EQ(ctl_auth_len(5), 24u);
    EXPECT_EQ(ctl_auth_len(0), 16u);
}

// A system status word holds, from the top, 2 bits of leap, 6 of source, 4 of event count and 4 of
// event: 0x0615 is 0, 6, 1, 5.
TEST(ControlMessage, StatusWords) {
    EXPECT_EQ(CTL_SYS_STATUS(0, CTL_SST_TS_NTP, 1, EVNT_SYNC), 0x0615);
    EXPECT_EQ(CTL_SYS_STATUS(3, 0x3f, 15, 15), 0xffff);
    EXPECT_EQ(CTL_SYS_STATUS(4, 0x40, 16, 16), 0x0000); // fields are cut to their widths
    EXPECT_EQ(CTL_SYS_LI(0xc615), 3u);
    EXPECT_EQ(CTL_SYS_SOURCE(0xc615), 6u);
    EXPECT_EQ(CTL_SYS_NEVNT(0xc615), 1u);
    EXPECT_EQ(CTL_SYS_EVENT(0xc615), 5u);

    // The mask cuts the event code to its four-bit field.
    EXPECT_EQ(CTL_PEER_STATUS(CTL_PST_CONFIG | CTL_PST_REACH | 6, 1, PEVNT_REACH & 0xf), 0x9614);
    EXPECT_EQ(CTL_PEER_STATVAL(0x9614), 0x96u);
    EXPECT_EQ(CTL_PEER_NEVNT(0x9614), 1u);
    EXPECT_EQ(CTL_PEER_EVENT(0x9614), 4u);

    EXPECT_EQ(CTL_CLK_STATUS(2, 3), 0x0023);
    EXPECT_EQ(CTL_CLK_STATUS(0x12, 0x13), 0x0023);
}

TEST(ControlMessage, TextLineBreaks) {
    // An item of 60 characters after a line of 10 (the comma counted) makes
    // 71: a space; one more character reaches 72: CR LF.
    EXPECT_FALSE(ctl_text_breaks_line(10, 60));
    EXPECT_TRUE(ctl_text_breaks_line(10, 61));
    // CR LF takes two octets: 465 grows to 467 and passes, 466 would reach 468 and is refused.
    EXPECT_TRUE(ctl_text_has_room_for_crlf(465));
    EXPECT_FALSE(ctl_text_has_room_for_crlf(466));
}

} // namespace
