/*
 * Checks the wire format of private-mode messages: header fields, the table of requests, where the
 * time stamp and MAC lie at the end of a request, and the items a message carries. The item tests
 * fill a struct, encode it in the old or the current form and compare octets at written-out
 * offsets, or decode octets and look at the fields. Round trips then cover the remaining fields by
 * comparing a first encoding with a second. Numbers are big-endian, and the older form of an item
 * is a shorter one that leaves out later fields.
 */
#include "quor/private_message.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

namespace {

TEST(PrivateMessage, HeaderRoundTrip) {
    // A version-2 request of implementation 3, code 2, authenticated, two
    // items of 32 octets.
    const std::vector<uint8_t> raw = {0x17, 0x80, 0x03, 0x02, 0x00, 0x02, 0x00, 0x20};
    const auto h = priv_header_parse(raw);
    ASSERT_TRUE(h);
    // The first octet, 0x17, is 0 0 010 111 in binary: response and more clear, version 2, mode 7.
    // In the second, 0x80 is the authenticated bit over a sequence number of 0.
    EXPECT_FALSE(PRIV_ISRESPONSE(h->rm_vn_mode));
    EXPECT_FALSE(PRIV_ISMORE(h->rm_vn_mode));
    EXPECT_EQ(PRIV_VERSION(h->rm_vn_mode), 2);
    EXPECT_EQ(PRIV_PKT_MODE(h->rm_vn_mode), MODE_PRIVATE);
    EXPECT_TRUE(PRIV_ISAUTH(h->auth_seq));
    EXPECT_EQ(PRIV_SEQ(h->auth_seq), 0);
    EXPECT_EQ(h->implementation, IMPL_CURRENT);
    EXPECT_EQ(h->request_code, REQ_PEER_INFO);
    EXPECT_EQ(PRIV_ERR(h->err_nitems), 0);
    EXPECT_EQ(PRIV_NITEMS(h->err_nitems), 2u);
    EXPECT_EQ(PRIV_MBZ(h->zero_itemsize), 0u);
    EXPECT_EQ(PRIV_ITEMSIZE(h->zero_itemsize), 32u);

    std::array<uint8_t, PRIV_HEADER_LEN> out{};
    priv_header_build(*h, out);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), raw.begin()));
    // Seven octets are one short of a header, so parsing gives no value.
    EXPECT_FALSE(priv_header_parse(std::span(raw).first(7)));

    // A last response packet of sequence 5 with error 4.
    EXPECT_EQ(PRIV_RM_VN_MODE(true, false, 4), 0xa7);
    // In binary 1 1 010 111: response, more, version 2, mode 7.
    EXPECT_EQ(PRIV_RM_VN_MODE(true, true, 2), 0xd7);
    EXPECT_EQ(PRIV_AUTH_SEQ(false, 5), 0x05);
    EXPECT_EQ(PRIV_AUTH_SEQ(true, 0x85), 0x85);
    // The error code sits in the top four bits, above a 12-bit count, so error 4 with no items
    // gives 0x4000.
    EXPECT_EQ(PRIV_ERR_NITEMS(INFO_ERR_NODATA, 0), 0x4000);
    EXPECT_EQ(PRIV_ERR_NITEMS(3, 0x1234), 0x3234); // count cut to 12 bits
    // The item size has 12 bits as well, so 0x1048 loses its top digit. Those upper four bits are
    // the must-be-zero field, which the next check reads back as 7.
    EXPECT_EQ(PRIV_MBZ_ITEMSIZE(0x1048), 0x0048);
    EXPECT_EQ(PRIV_MBZ(0x7048), 7u);
}

TEST(PrivateMessage, RequestTable) {
    // The expected row for a request code: whether it needs authentication and its item sizes with
    // IPv4 and with IPv6 addresses. For unknown codes the remaining members are not looked at.
    struct Case {
        uint8_t code;
        bool known;
        bool auth;
        uint16_t v4, v6;
    };
    const Case cases[] = {
        {REQ_PEER_LIST, true, false, 0, 0},
        {REQ_PEER_INFO, true, false, 8, 32},
        {REQ_CONFIG, true, true, 144, 168},
        {REQ_UNCONFIG, true, true, 4, 24},
        {REQ_RESADDFLAGS, true, true, 12, 48},
        {REQ_RESET_STATS, true, true, 4, 0},
        {REQ_ADD_TRAP, true, true, 12, 48},
        {REQ_SET_CLKFUDGE, true, true, 20, 20},
        {REQ_GET_CLKBUGINFO, true, false, 4, 4},
        {REQ_IF_STATS, true, true, 0, 0},
        {REQ_IF_RELOAD, true, true, 0, 0},
        {REQ_MON_GETLIST_1, true, false, 0, 0},
        {14, false, false, 0, 0},
        {35, false, false, 0, 0},
        {43, false, false, 0, 0},
        {46, false, false, 0, 0},
    };
    for (const auto& c : cases) {
        const auto* row = priv_find_request(c.code);
        // After this assertion a null row can only belong to a code expected to be unknown, so
        // skipping it below hides no missing entry.
        ASSERT_EQ(row != nullptr, c.known) << int(c.code);
        if (!row) continue;
        EXPECT_EQ(row->needs_auth, c.auth) << int(c.code);
        EXPECT_EQ(row->v4_itemsize, c.v4) << int(c.code);
        EXPECT_EQ(row->v6_itemsize, c.v6) << int(c.code);
    }
    EXPECT_EQ(std::size(ntp_request_sizes), 38u);

    const auto& info = *priv_find_request(REQ_PEER_INFO);
    // The implementation number does not tie the sender to one size here: 32 passes with the old
    // number and 8 with the current one, while 16 matches neither size of the row.
    EXPECT_TRUE(priv_itemsize_ok(info, IMPL_OLD, 32));
    EXPECT_TRUE(priv_itemsize_ok(info, IMPL_CURRENT, 8));
    EXPECT_FALSE(priv_itemsize_ok(info, IMPL_CURRENT, 16));
    const auto& conf = *priv_find_request(REQ_CONFIG);
    // The length of the first configuration item is an exception to the two table sizes, and it
    // depends on the implementation number: accepted with the current one, refused with the old.
    EXPECT_TRUE(priv_itemsize_ok(conf, IMPL_CURRENT, CONF_PEER_V1_LEN));
    EXPECT_FALSE(priv_itemsize_ok(conf, IMPL_OLD, CONF_PEER_V1_LEN));
}

// In the packed form the time stamp follows the items, padded to four octets, and the MAC takes
// the rest. In the fixed form both are counted from the end: the stamp at length less 28, the MAC
// at length less 20.
TEST(PrivateMessage, TailLocation) {
    struct Case {
        const char* what;
        std::size_t length;
        unsigned nitems, itemsize;
        bool found;
        std::size_t ts, mac, mac_len;
    };
    // The packed form holds while at most 24 octets remain for the MAC. Without items the stamp
    // ends at 16, so length 40 leaves 24 and is packed, while 41 leaves 25 and is read as fixed,
    // with offsets 13 and 21. Two items of 24 would need 8 + 48 + 8 = 64 octets, more than the 60
    // given, so no tail is found.
    const Case cases[] = {
        {"one octet short of the least", 35, 0, 0, false, 0, 0, 0},
        {"no items, MD5 MAC packed", 36, 0, 0, true, 8, 16, 20},
        {"no items, SHA1 MAC packed", 40, 0, 0, true, 8, 16, 24},
        {"no items, fixed form", 41, 0, 0, true, 13, 21, 20},
        {"one 4-octet item, packed", 40, 1, 4, true, 12, 20, 20},
        // Items end at 13: padded to 16, the time stamp to 24.
        {"odd items, packed", 41, 1, 5, true, 16, 24, 17},
        {"odd items, packed to the limit", 48, 1, 5, true, 16, 24, 24},
        {"odd items, fixed form", 49, 1, 5, true, 21, 29, 20},
        {"longest request, fixed form", 216, 1, 12, true, 188, 196, 20},
        {"items beyond the length", 60, 2, 24, false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        const auto t = priv_locate_tail(c.length, c.nitems, c.itemsize);
        ASSERT_EQ(t.has_value(), c.found) << c.what;
        if (!t) continue;
        EXPECT_EQ(t->ts_offset, c.ts) << c.what;
        EXPECT_EQ(t->mac_offset, c.mac) << c.what;
        EXPECT_EQ(t->mac_len, c.mac_len) << c.what;
        // In both forms the MAC runs exactly to the end of the message.
        EXPECT_EQ(t->mac_offset + t->mac_len, c.length) << c.what;
    }
    // The end is the 8-octet header, the items rounded up to a multiple of four, and the 8-octet
    // time stamp: one item of 1 octet gives 8 + 4 + 8 = 20.
    EXPECT_EQ(priv_packed_end(0, 0), 16u);
    EXPECT_EQ(priv_packed_end(1, 1), 20u);
    EXPECT_EQ(priv_packed_end(3, 4), 28u);
}

// Octets of an encoding at an offset, for checks against the layout tables.
uint32_t be32_at(const std::vector<uint8_t>& b, std::size_t off) {
    // Each octet is widened before the shift, because as a plain int a value from 0x80 up would
    // overflow when shifted by 24. The four octets from off must lie within b.
    return (uint32_t{b[off]} << 24) | (uint32_t{b[off + 1]} << 16) | (uint32_t{b[off + 2]} << 8) |
           b[off + 3];
}

// The buffer starts as 0xee, so an octet that the encoder skips shows up as that value and not as
// a zero that looks right. It has room for the full item and is then cut to the length the encoder
// reports for the form.
template <typename Item> std::vector<uint8_t> encoded(const Item& item, priv_form form) {
    std::vector<uint8_t> out(Item::size, 0xee);
    const std::size_t n = priv_encode(item, form, out);
    out.resize(n);
    return out;
}

// Neighbouring fields get different values where it matters, so that a swapped or shifted field
// changes an octet checked below.
TEST(PrivateMessage, PeerInfoOffsets) {
    peer_info_item p;
    p.dstadr = 0x7f000001;
    p.srcadr = 0xc0000201;
    p.srcport = 123;
    p.flags = INFO_FLAG_CONFIG | INFO_FLAG_SYSPEER;
    p.precision = -20;
    p.version = 4;
    p.flash2 = 0x1234;
    p.associd = 0xabcd;
    p.keyid = 7;
    p.refid = 0x47505300; // "GPS"
    p.reftime = lfp{0xe0000000, 0x80000000};
    p.xmt = lfp{1, 2};
    // Negative and positive entries at both ends of the array check sign and stride together:
    // -0x10000 must appear as 0xffff0000 at 84, and entry 7 at 84 + 28 = 112.
    p.filtdelay[0] = -0x10000;
    p.filtdelay[7] = 0x20000;
    p.filtoffset[7] = lfp{0xffffffff, 0x80000000};
    p.order = {7, 6, 5, 4, 3, 2, 1, 0};
    p.delay = 0x1000;
    p.estbdelay = 0x1000;
    p.is_ipv6 = 1;
    p.srcadr6[15] = 1;

    const auto cur = encoded(p, priv_form::current);
    ASSERT_EQ(cur.size(), 280u);
    EXPECT_EQ(be32_at(cur, 0), 0x7f000001u);
    EXPECT_EQ(be32_at(cur, 4), 0xc0000201u);
    EXPECT_EQ(cur[8], 0);
    EXPECT_EQ(cur[9], 123);
    EXPECT_EQ(cur[10], 0x03);
    EXPECT_EQ(cur[17], 0xec); // -20
    EXPECT_EQ(cur[18], 4);
    EXPECT_EQ(cur[24], 0x12);
    EXPECT_EQ(cur[26], 0xab);
    EXPECT_EQ(be32_at(cur, 28), 7u);
    EXPECT_EQ(be32_at(cur, 36), 0x47505300u);
    EXPECT_EQ(be32_at(cur, 52), 0xe0000000u);
    EXPECT_EQ(be32_at(cur, 56), 0x80000000u);
    EXPECT_EQ(be32_at(cur, 76), 1u);
    EXPECT_EQ(be32_at(cur, 80), 2u);
    EXPECT_EQ(be32_at(cur, 84), 0xffff0000u);
    EXPECT_EQ(be32_at(cur, 84 + 7 * 4), 0x00020000u);
    // Entries here take 8 octets each, so the last one starts at 116 + 56 = 172.
    EXPECT_EQ(be32_at(cur, 116 + 7 * 8), 0xffffffffu);
    EXPECT_EQ(cur[180], 7);
    EXPECT_EQ(cur[187], 0);
    EXPECT_EQ(be32_at(cur, 188), 0x1000u);
    EXPECT_EQ(be32_at(cur, 236), 0x1000u);
    EXPECT_EQ(be32_at(cur, 240), 1u);
    EXPECT_EQ(cur[279], 1);
    // Fields not filled are zero.
    EXPECT_EQ(be32_at(cur, 32), 0u);
    EXPECT_EQ(be32_at(cur, 208), 0u);

    // The old form is the current one cut after 240 octets. The IPv6 flag at 240 and the addresses
    // behind it fall away, and nothing before them moves.
    const auto old = encoded(p, priv_form::old_form);
    ASSERT_EQ(old.size(), 240u);
    EXPECT_TRUE(std::equal(old.begin(), old.end(), cur.begin()));
}

// Empty items suffice, as the length depends on type and form and not on the contents. The sizes
// are written out instead of taken from priv_item_size, so a change in the layout is noticed here.
TEST(PrivateMessage, ItemFormSizes) {
    EXPECT_EQ(encoded(peer_list_item{}, priv_form::old_form).size(), 8u);
    EXPECT_EQ(encoded(peer_summary_item{}, priv_form::old_form).size(), 32u);
    EXPECT_EQ(encoded(peer_stats_item{}, priv_form::old_form).size(), 80u);
    EXPECT_EQ(encoded(sys_info_item{}, priv_form::old_form).size(), 56u);
    EXPECT_EQ(encoded(restrict_list_item{}, priv_form::old_form).size(), 16u);
    EXPECT_EQ(encoded(trap_info_item{}, priv_form::old_form).size(), 28u);
    EXPECT_EQ(encoded(if_stats_item{}, priv_form::old_form).size(), 48u);
    EXPECT_EQ(encoded(if_stats_item{}, priv_form::current).size(), 136u);
    EXPECT_EQ(encoded(clock_bug_item{}, priv_form::old_form).size(), 332u);
    EXPECT_EQ(encoded(conf_peer{}, priv_form::old_form).size(), 144u);
    EXPECT_EQ(encoded(unpeer_item{}, priv_form::current).size(), 24u);
    EXPECT_EQ(encoded(info_monitor_1{}, priv_form::old_form).size(), 32u);
    EXPECT_EQ(encoded(info_monitor{}, priv_form::old_form).size(), 24u);
    EXPECT_EQ(encoded(old_info_monitor{}, priv_form::current).size(), 40u);
}

TEST(PrivateMessage, ShortItemsReadAsZero) {
    // The old configuration item: 16 octets up to keyid; the rest, the IPv6
    // flag included, reads as zero.
    std::vector<uint8_t> v1 = {127, 0, 0, 1, MODE_CLIENT, 4, 6, 10, CONF_FLAG_IBURST,
                               0,   0, 0, 0, 0,           0, 9};
    // The key number is the last four octets, 12 to 15, so the input ends exactly where keyid
    // does.
    const auto c = priv_decode<conf_peer>(v1);
    EXPECT_EQ(c.peeraddr, 0x7f000001u);
    EXPECT_EQ(c.hmode, MODE_CLIENT);
    EXPECT_EQ(c.minpoll, 6);
    EXPECT_EQ(c.maxpoll, 10);
    EXPECT_EQ(c.flags, CONF_FLAG_IBURST);
    EXPECT_EQ(c.keyid, 9u);
    EXPECT_EQ(c.is_ipv6, 0u);
    EXPECT_EQ(c.peeraddr6, ipv6_octets{});

    // Nothing at all, and a longer item than the current form.
    EXPECT_EQ(priv_decode<unpeer_item>({}).peeraddr, 0u);
    std::vector<uint8_t> longer(40, 0xff);
    const auto u = priv_decode<unpeer_item>(longer);
    // Decoding takes the 24 octets it knows and ignores the other 16.
    EXPECT_EQ(u.is_ipv6, 0xffffffffu);
    EXPECT_EQ(u.peeraddr6[15], 0xff);
}

// Signed fields of 32 and 16 bits have to keep their sign both ways: -2 goes out as 0xff 0xfe and
// must come back as -2, not as 65534.
TEST(PrivateMessage, SignedFields) {
    kernel_info_item k;
    k.offset = -1;
    k.shift = -2;
    k.status = 0x2001;
    const auto b = encoded(k, priv_form::current);
    EXPECT_EQ(be32_at(b, 0), 0xffffffffu);
    EXPECT_EQ(b[16], 0x20);
    EXPECT_EQ(b[18], 0xff);
    EXPECT_EQ(b[19], 0xfe);
    const auto back = priv_decode<kernel_info_item>(b);
    EXPECT_EQ(back.offset, -1);
    EXPECT_EQ(back.shift, -2);
    EXPECT_EQ(back.status, 0x2001);
}

// Decoding any octets and encoding the result again is stable: a second
// round gives the same octets (reserved fields come back as zero).
template <typename Item> void round_trips() {
    std::vector<uint8_t> in(Item::size);
    // Multiplying by the odd number 37 modulo 256 gives no repeats within 256 octets, so fields
    // that were mixed up would hardly carry equal values. For i = 7 the sum 270 is stored as 14.
    for (std::size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<uint8_t>(i * 37 + 11);
    for (const auto form : {priv_form::old_form, priv_form::current}) {
        const auto once = encoded(priv_decode<Item>(in), form);
        ASSERT_EQ(once.size(), priv_item_size<Item>(form));
        // The second round starts from the first encoding, not from the raw input, whose reserved
        // octets are not zero and would be lost. Fields absent from the old form decode as zero
        // and are left out again.
        const auto twice = encoded(priv_decode<Item>(once), form);
        EXPECT_EQ(once, twice) << typeid(Item).name();
    }
}

// The list is kept by hand, so a new item type gets this check only when a line for it is added.
TEST(PrivateMessage, EveryItemRoundTrips) {
    round_trips<peer_list_item>();
    round_trips<peer_summary_item>();
    round_trips<peer_info_item>();
    round_trips<peer_stats_item>();
    round_trips<sys_info_item>();
    round_trips<sys_stats_item>();
    round_trips<io_stats_item>();
    round_trips<mem_stats_item>();
    round_trips<loop_info_item>();
    round_trips<timer_stats_item>();
    round_trips<restrict_list_item>();
    round_trips<auth_info_item>();
    round_trips<trap_info_item>();
    round_trips<ctl_stats_item>();
    round_trips<kernel_info_item>();
    round_trips<clock_info_item>();
    round_trips<clock_bug_item>();
    round_trips<if_stats_item>();
    round_trips<info_monitor_1>();
    round_trips<info_monitor>();
    round_trips<old_info_monitor>();
    round_trips<conf_peer>();
    round_trips<unpeer_item>();
    round_trips<sys_flags_item>();
    round_trips<restrict_conf_item>();
    round_trips<reset_flags_item>();
    round_trips<key_item>();
    round_trips<trap_conf_item>();
    round_trips<clock_addr_item>();
    round_trips<clock_fudge_item>();
}

TEST(PrivateMessage, OffsetsOfOtherItems) {
    trap_info_item t;
    t.trap_port = 18447;
    t.flags = 0x5;
    t.is_ipv6 = 1;
    t.local_address6[0] = 0xfe;
    t.trap_address6[15] = 2;
    auto b = encoded(t, priv_form::current);
    // 18447 is 0x480f, so the high octet, 0x48, comes first.
    EXPECT_EQ(b[8], 18447 >> 8);
    EXPECT_EQ(be32_at(b, 24), 5u);
    EXPECT_EQ(be32_at(b, 28), 1u);
    EXPECT_EQ(b[32], 0xfe);
    EXPECT_EQ(b[63], 2);

    if_stats_item i;
    i.addr[0] = 127;
    std::strcpy(i.name.data(), "lo");
    i.peercnt = 3;
    i.family = AF_INET;
    i.ignore_packets = 1;
    i.action = PRIV_IFS_CREATED;
    b = encoded(i, priv_form::current);
    EXPECT_EQ(b[0], 127);
    EXPECT_EQ(b[52], 'l');
    // The name starts at 52, so "lo" fills two octets and its terminator falls on 54.
    EXPECT_EQ(b[54], 0);
    EXPECT_EQ(be32_at(b, 124), 3u);
    EXPECT_EQ(b[129], AF_INET);
    EXPECT_EQ(b[130], 1);
    EXPECT_EQ(b[131], PRIV_IFS_CREATED);

    clock_fudge_item f{0x7f7f1400, FUDGE_TIME1, lfp{0, 0x80000000}, 0};
    b = encoded(f, priv_form::current);
    EXPECT_EQ(be32_at(b, 0), 0x7f7f1400u);
    EXPECT_EQ(be32_at(b, 4), 1u);
    // The time value takes octets 8 to 15, whole seconds first, so its fraction of one half is
    // found at 12.
    EXPECT_EQ(be32_at(b, 12), 0x80000000u);

    mem_stats_item m;
    // Setting the last of the counters checks the length of the array as well as its start, since
    // it must land at 20 + 127 = 147.
    m.hashcount[127] = 255;
    b = encoded(m, priv_form::current);
    EXPECT_EQ(b[20 + 127], 255);
}

} // namespace

// This test stands outside the unnamed namespace but can still use encoded and be32_at, which are
// visible throughout the same source file.
TEST(PrivateMessage, MonitorLayouts) {
    info_monitor_1 m1;
    m1.daddr = 0x7f000001;
    m1.port = 123;
    m1.mode = 3;
    m1.version = 4;
    m1.is_ipv6 = 1;
    m1.daddr6[15] = 1;
    auto b = encoded(m1, priv_form::current);
    EXPECT_EQ(be32_at(b, 20), 0x7f000001u);
    EXPECT_EQ(b[29], 123);
    EXPECT_EQ(b[30], 3);
    EXPECT_EQ(b[31], 4);
    EXPECT_EQ(be32_at(b, 32), 1u);
    EXPECT_EQ(b[71], 1);

    // The three monitor items place their common fields differently: the port starts at 20 here
    // but ends at 29 in info_monitor_1, so offsets cannot be carried over from one to another.
    info_monitor m2;
    m2.port = 0x1234;
    m2.addr6[0] = 0x20;
    b = encoded(m2, priv_form::current);
    EXPECT_EQ(b[20], 0x12);
    EXPECT_EQ(b[32], 0x20);

    old_info_monitor m3;
    m3.firsttime = 8;
    m3.version = 1;
    // The flag takes octets 20 to 23 and the address the 16 after it, so its last octet is at 39,
    // the end of the 40-octet item.
    m3.is_ipv6 = 1;
    m3.addr6[15] = 9;
    b = encoded(m3, priv_form::current);
    EXPECT_EQ(be32_at(b, 4), 8u);
    EXPECT_EQ(b[19], 1);
    EXPECT_EQ(be32_at(b, 20), 1u);
    EXPECT_EQ(b[39], 9);
}
