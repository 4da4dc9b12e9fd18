// The private message's header, tail and item encodings; see
// include/quor/private_message.h.
//
// Each item's layout is written once, as the sequence of its fields in wire
// order (item_layout<Item>::fields); the same sequence encodes, decodes and,
// at compile time, measures the item, so the sizes in the header are
// checked against the very code that writes the octets.
#include "quor/private_message.h"

#include <arpa/inet.h>

#include <algorithm>
#include <concepts>
#include <cstring>
#include <type_traits>

#include "isc/assertions.h"
#include "quor/wire_bytes.h"

// ---- header ----

std::optional<priv_header> priv_header_parse(std::span<const uint8_t> data) {
    // Guards all the fixed offsets read below; a longer message is accepted and its items are left
    // to the caller.
    if (data.size() < PRIV_HEADER_LEN) return std::nullopt;
    priv_header h{};
    h.rm_vn_mode = data[0];
    h.auth_seq = data[1];
    h.implementation = data[PRIV_OFF_IMPLEMENTATION];
    h.request_code = data[PRIV_OFF_REQUEST_CODE];
    // Both 16-bit words are kept whole in host order; nothing here splits them or judges their
    // contents.
    h.err_nitems = get_be16(data, PRIV_OFF_ERR_NITEMS);
    h.zero_itemsize = get_be16(data, PRIV_OFF_ZERO_ITEMSIZE);
    return h;
}

void priv_header_build(const priv_header& h, std::span<uint8_t> out) {
    // The caller supplies the room; octets of out beyond the header are not touched.
    REQUIRE(out.size() >= PRIV_HEADER_LEN);
    out[0] = h.rm_vn_mode;
    out[1] = h.auth_seq;
    out[PRIV_OFF_IMPLEMENTATION] = h.implementation;
    out[PRIV_OFF_REQUEST_CODE] = h.request_code;
    put_be16(out, PRIV_OFF_ERR_NITEMS, h.err_nitems);
    put_be16(out, PRIV_OFF_ZERO_ITEMSIZE, h.zero_itemsize);
}

// ---- the authenticated request's tail ----

std::optional<priv_tail> priv_locate_tail(std::size_t length, unsigned nitems, unsigned itemsize) {
    // nitems is widened first, so the product is formed in size_t and not in unsigned.
    const std::size_t items = PRIV_HEADER_LEN + std::size_t{nitems} * itemsize;
    // A message too short for its announced items plus the smallest tail has no tail to find; past
    // this test the offsets can be worked out by subtraction.
    if (length < items + PRIV_MIN_TAIL_LEN) return std::nullopt;
    const std::size_t packed = priv_packed_end(nitems, itemsize);
    priv_tail t{};
    // Two placements are possible. If more octets follow the packed end than the longest MAC could
    // fill, the MAC is taken to be of the fixed length and to sit at the very end. Otherwise
    // everything from the packed end onward is the MAC, and its length is whatever remains.
    if (length > packed + MAX_MAC_LEN) {
        t.mac_offset = length - PRIV_FIXED_MAC_LEN;
        t.mac_len = PRIV_FIXED_MAC_LEN;
    } else {
        t.mac_offset = packed;
        t.mac_len = length - packed;
    }
    // In both placements the time stamp lies directly before the MAC, so it is found backwards
    // from there; the check below makes sure it does not reach into the items.
    t.ts_offset = t.mac_offset - PRIV_TS_LEN;
    ENSURE(t.ts_offset >= items);
    return t;
}

// ---- item layouts ----

sockaddr_u priv_item_address(bool v6, uint32_t addr4, const ipv6_octets& addr6, uint16_t port) {
    // Starts zeroed, so the members not set here, such as the IPv6 scope and flow label, are 0.
    // The port and addr4 come in host order and are swapped here, while addr6 is already in
    // network order and is copied as it is.
    sockaddr_u a{};
    if (v6) {
        a.sa6.sin6_family = AF_INET6;
        std::memcpy(&a.sa6.sin6_addr, addr6.data(), addr6.size());
        a.sa6.sin6_port = htons(port);
    } else {
        a.sa4.sin_family = AF_INET;
        a.sa4.sin_addr.s_addr = htonl(addr4);
        a.sa4.sin_port = htons(port);
    }
    return a;
}

uint32_t priv_addr4_of(const sockaddr_u& a) {
    return a.sa.sa_family == AF_INET ? ntohl(a.sa4.sin_addr.s_addr) : 0;
}

// Gives sixteen zero octets unless the address is IPv6, the counterpart of priv_addr4_of.
ipv6_octets priv_addr6_of(const sockaddr_u& a) {
    ipv6_octets o{};
    if (a.sa.sa_family == AF_INET6) std::memcpy(o.data(), &a.sa6.sin6_addr, o.size());
    return o;
}

namespace {

// Integers of other widths, such as 64 bits, match no operator in the three visitors below, so
// adding such a field to a layout fails to compile instead of being sent in an unplanned form.
template <typename T>
concept wire_int = std::integral<T> &&(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4);

// Measures a layout: where it ends, and where the old form is cut.
struct sizer {
    std::size_t pos = 0;
    // Meaningful only when has_cut is set; a layout without a cut is measured by pos alone.
    std::size_t cut_at = 0;
    bool has_cut = false;

    // Only the type counts here; the value is never read, so a default item is enough to measure
    // with.
    template <wire_int T> constexpr void operator()(const T&) { pos += sizeof(T); }
    // A time stamp takes two 32-bit words, seconds and fraction, hence 8 octets in all three
    // visitors.
    constexpr void operator()(const lfp&) { pos += 8; }
    // Goes element by element, so an array takes N times its element's width, with no length
    // prefix and no filler.
    template <typename T, std::size_t N> constexpr void operator()(const std::array<T, N>& a) {
        for (const auto& v : a)
            (*this)(v);
    }
    constexpr void skip(std::size_t n) { pos += n; }
    // Notes the position but keeps counting, so one pass yields both the old and the current size.
    constexpr void cut() {
        cut_at = pos;
        has_cut = true;
    }
};

// Writes a form into a span that holds it; the old form stops at the cut.
struct writer {
    // priv_encode passes a span of exactly the chosen form's size; the operators do no bounds
    // checks of their own.
    std::span<uint8_t> out;
    bool old_form;
    std::size_t pos = 0;
    // Once set, it stays set: later fields and skips do nothing and pos remains at the cut, which
    // lets priv_encode compare pos with the old size.
    bool stopped = false;

    template <wire_int T> void operator()(const T& v) {
        if (stopped) return;
        using U = std::make_unsigned_t<T>;
        // Signed values are sent as their two's complement bits: an int8_t of -1 goes out as 0xff,
        // and the reader's cast turns it back into -1.
        const auto u = static_cast<U>(v);
        if constexpr (sizeof(T) == 1)
            out[pos] = u;
        else if constexpr (sizeof(T) == 2)
            put_be16(out, pos, u);
        else
            put_be32(out, pos, u);
        pos += sizeof(T);
    }
    void operator()(const lfp& v) {
        if (stopped) return;
        put_lfp(out, pos, v);
        pos += 8;
    }
    // No test of stopped is needed, since each element's own call makes it.
    template <typename T, std::size_t N> void operator()(const std::array<T, N>& a) {
        for (const auto& v : a)
            (*this)(v);
    }
    // Filler is written as zeros, so whatever the caller's buffer held before does not go out on
    // the wire.
    void skip(std::size_t n) {
        if (stopped) return;
        std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(pos), n, uint8_t{0});
        pos += n;
    }
    // For the current form this leaves stopped false, and the fields after the cut are written as
    // usual.
    void cut() { stopped = old_form; }
};

// Reads the current form from a span that holds all of it.
struct reader {
    // Must cover the current form in full, because nothing here checks the length; priv_decode
    // ensures it by reading from a padded copy.
    std::span<const uint8_t> in;
    std::size_t pos = 0;

    template <wire_int T> void operator()(T& v) {
        if constexpr (sizeof(T) == 1)
            v = static_cast<T>(in[pos]);
        else if constexpr (sizeof(T) == 2)
            v = static_cast<T>(get_be16(in, pos));
        else
            v = static_cast<T>(get_be32(in, pos));
        pos += sizeof(T);
    }
    void operator()(lfp& v) {
        v = get_lfp(in, pos);
        pos += 8;
    }
    template <typename T, std::size_t N> void operator()(std::array<T, N>& a) {
        for (auto& v : a)
            (*this)(v);
    }
    // Filler is passed over unread, so a sender's non-zero octets there cause no error.
    void skip(std::size_t n) { pos += n; }
    // The reader needs no cut: in an old-form item the octets after it are zero in the padded
    // copy, so is_ipv6 and the later fields come out as 0.
    void cut() {}
};

// Declared without a body, so using an item that has no layout below is a compile error.
template <typename Item> struct item_layout;

// T is deduced as const when encoding and non-const when decoding, so one function serves both.
// The comma operator runs the calls from left to right, which makes the written order the wire
// order: moving a field changes the protocol. Fields after cut() exist only in the current form.
template <> struct item_layout<peer_list_item> {
    template <typename Io, typename T> static constexpr void fields(Io& io, T& x) {
        io(x.addr), io(x.port), io(x.hmode), io(x.flags);
        io.cut();
        io(x.is_ipv6), io.skip(4), io(x.addr6);
    }
};

// The four octets after is_ipv6 belong to the current form's size; they separate the flag from the
// two IPv6 addresses, which follow in the same destination, source order as the IPv4 ones.
template <> struct item_layout<peer_summary_item> {
    template <typename Io, typename T> static constexpr void fields(Io& io, T& x) {
        io(x.dstadr), io(x.srcadr), io(x.srcport), io(x.stratum), io(x.hpoll), io(x.ppoll);
        io(x.reach), io(x.flags), io(x.hmode), io(x.delay), io(x.offset), io(x.dispersion);
        io.cut();
        io(x.is_ipv6), io.skip(4), io(x.dstadr6), io(x.srcadr6);
    }
};

// The skips hold the place of unused fields and must stay, or all that follows would shift. Before
// the cut they add up to 1 + 4 + 28 = 33 octets, and estbdelay, after the longest one, is still
// part of the old form.
template <> struct item_layout<peer_info_item> {
    template <typename Io, typename T> static constexpr void fields(Io& io, T& x) {
        io(x.dstadr), io(x.srcadr), io(x.srcport), io(x.flags), io(x.leap), io(x.hmode);
        io(x.pmode), io(x.stratum), io(x.ppoll), io(x.hpoll), io(x.precision), io(x.version);
        io.skip(1), io(x.reach), io(x.unreach), io(x.flash), io(x.ttl), io(x.flash2);
        io(x.associd), io(x.keyid), io.skip(4), io(x.refid), io(x.timer), io(x.rootdelay);
        io(x.rootdispersion), io(x.reftime), io(x.org), io(x.rec), io(x.xmt);
        io(x.filtdelay), io(x.filtoffset), io(x.order), io(x.delay), io(x.dispersion);
        io(x.offset), io(x.selectdisp), io.skip(7 * 4), io(x.estbdelay);
        io.cut();
        io(x.is_ipv6), io.skip(4), io(x.dstadr6), io(x.srcadr6);
    }
};

// Filler before the cut comes to 4 + 4 + 8 + 4 + 3 = 23 octets. The last three follow candidate
// and count towards the old size, so an old-form item ends in zeros.
template <> struct item_layout<peer_stats_item> {
    template <typename Io, typename T> static constexpr void fields(Io& io, T& x) {
        io(x.dstadr), io(x.srcadr), io(x.srcport), io(x.flags), io(x.timereset);
        io(x.timereceived), io(x.timetosend), io(x.timereachable), io(x.sent), io.skip(4);
        io(x.processed), io.skip(4), io(x.badauth), io(x.bogusorg), io(x.oldpkt);
        io.skip(2 * 4), io(x.seldisp), io(x.selbroken), io.skip(4), io(x.candidate), io.skip(3);
        io.cut();
        io(x.is_ipv6), io.skip(4), io(x.dstadr6), io(x.srcadr6);
    }
};

// The three octets after flags are filler within the old form, so bdelay starts at the same offset
// in both forms.
template <> struct item_layout<sys_info_item> {
    template <typename Io, typename T> static constexpr void fields(Io& io, T& x) {
        io(x.peer), io(x.peer_mode), io(x.leap), io(x.stratum), io(x.precision);
        io(x.rootdelay), io(x.rootdispersion), io(x.refid), io(x.reftime), io(x.poll);
        io(x.flags), io.skip(3), io(x.bdelay), io(x.jitter), io(x.authdelay), io(x.stability);
        io.cut();
        io(x.is_ipv6), io.skip(4), io(x.peer6);
    }
};

// Without a cut both forms are identical, and layout_has_sizes then demands that old_size equal
// size.
template <> struct item_layout<sys_stats_item> {
    template <typename Io, typename T> static constexpr void fields(Io& io, T& x) {
        io(x.timeup), io(x.timereset), io(x.denied), io(x.oldversionpkt);
        io(x.newversionpkt), io(x.unknownversion), io(x.badlength), io(x.processed);
        io(x.badauth), io(x.received), io(x.limitrejected);
    }
};

template <> struct item_layout<io_stats_item> {
    template <typename Io, typename T> static constexpr void fields(Io& io, T& x) {
        io(x.timereset), io(x.totalrecvbufs), io(x.freerecvbufs), io(x.fullrecvbufs);
        io(x.lowwater), io(x.dropped), io(x.ignored), io(x.received), io(x.sent);
        io(x.notsent), io(x.interrupts), io(x.int_received);
    }
};

template <> struct item_layout<mem_stats_item> {
    template <typename Io, typename T> static constexpr void fields(Io& io, T& x) {
        io(x.timereset), io(x.totalpeermem), io(x.freepeermem), io(x.findpeer_calls);
        io(x.allocations), io(x.demobilizations), io(x.hashcount);
    }
};

template <> struct item_layout<loop_info_item> {
    template <typename Io, typename T> static constexpr void fields(Io& io, T& x) {
        io(x.last_offset), io(x.drift_comp), io(x.compliance), io(x.watchdog_timer);
    }
};

template <> struct item_layout<timer_stats_item> {
    template <typename Io, typename T> static constexpr void fields(Io& io, T& x) {
        io(x.timereset), io(x.alarms), io(x.overflows), io(x.xmtcalls);
    }
};

// An address and its mask travel as a pair in each part; the IPv6 pair is appended after the cut,
// so the old offsets do not move.
template <> struct item_layout<restrict_list_item> {
    template <typename Io, typename T> static constexpr void fields(Io& io, T& x) {
        io(x.addr), io(x.mask), io(x.count), io(x.flags), io(x.mflags);
        io.cut();
        io(x.is_ipv6), io.skip(4), io(x.addr6), io(x.mask6);
    }
};

template <> struct item_layout<auth_info_item> {
    template <typename Io, typename T> static constexpr void fields(Io& io, T& x) {
        io(x.timereset), io(x.numkeys), io(x.numfreekeys), io(x.keylookups);
        io(x.keynotfound), io(x.encryptions), io(x.decryptions), io(x.expired);
        io(x.keyuncached);
    }
};

// Unlike most layouts with an IPv6 part, this one has no filler between is_ipv6 and the addresses.
template <> struct item_layout<trap_info_item> {
    template <typename Io, typename T> static constexpr void fields(Io& io, T& x) {
        io(x.local_address), io(x.trap_address), io(x.trap_port), io(x.sequence);
        io(x.settime), io(x.origtime), io(x.resets), io(x.flags);
        io.cut();
        io(x.is_ipv6), io(x.local_address6), io(x.trap_address6);
    }
};

template <> struct item_layout<ctl_stats_item> {
    template <typename Io, typename T> static constexpr void fields(Io& io, T& x) {
        io(x.ctltimereset), io(x.numctlreq), io(x.numctlbadpkts), io(x.numctlresponses);
        io(x.numctlfrags), io(x.numctlerrors), io(x.numctltooshort), io(x.numctlinputresp);
        io(x.numctlinputfrag), io(x.numctlinputerr), io(x.numctlbadoffset);
        io(x.numctlbadversion), io(x.numctldatatooshort), io(x.numctlbadop);
        io(x.numasyncmsgs);
    }
};

template <> struct item_layout<kernel_info_item> {
    template <typename Io, typename T> static constexpr void fields(Io& io, T& x) {
        io(x.offset), io(x.freq), io(x.maxerror), io(x.esterror), io(x.status), io(x.shift);
        io(x.constant), io(x.precision), io(x.tolerance), io(x.ppsfreq), io(x.jitter);
        io(x.stabil), io(x.jitcnt), io(x.calcnt), io(x.errcnt), io(x.stbcnt);
    }
};

template <> struct item_layout<clock_info_item> {
    template <typename Io, typename T> static constexpr void fields(Io& io, T& x) {
        io(x.clockadr), io(x.type), io(x.flags), io(x.lastevent), io(x.currentstatus);
        io(x.polls), io(x.noresponse), io(x.badformat), io(x.baddata), io(x.timestarted);
        io(x.fudgetime1), io(x.fudgetime2), io(x.fudgeval1), io(x.fudgeval2);
    }
};

// The two counts and the two sign words come ahead of the values and times they go with, and the
// last two fields are sent at their full declared length.
template <> struct item_layout<clock_bug_item> {
    template <typename Io, typename T> static constexpr void fields(Io& io, T& x) {
        io(x.clockadr), io(x.nvalues), io(x.ntimes), io(x.svalues), io(x.stimes);
        io(x.values), io(x.times);
    }
};

// The old form holds just the three addresses. The name, the counters and the rest come after the
// cut, so decoding an old-form item leaves them zero. The closing filler counts towards the
// current size.
template <> struct item_layout<if_stats_item> {
    template <typename Io, typename T> static constexpr void fields(Io& io, T& x) {
        io(x.addr), io(x.bcast), io(x.mask);
        io.cut();
        io(x.is_ipv6), io(x.name), io(x.flags), io(x.last_ttl), io(x.num_mcast);
        io(x.received), io(x.sent), io(x.notsent), io(x.uptime), io(x.scopeid);
        io(x.ifindex), io(x.ifnum), io(x.peercnt), io(x.family), io(x.ignore_packets);
        io(x.action), io.skip(4);
    }
};

// Differs from info_monitor below in carrying daddr, flags and daddr6, so the two are not
// interchangeable on the wire even though they start alike.
template <> struct item_layout<info_monitor_1> {
    template <typename Io, typename T> static constexpr void fields(Io& io, T& x) {
        io(x.avg_int), io(x.last_int), io(x.restr), io(x.count), io(x.addr), io(x.daddr);
        io(x.flags), io(x.port), io(x.mode), io(x.version);
        io.cut();
        io(x.is_ipv6), io.skip(4), io(x.addr6), io(x.daddr6);
    }
};

template <> struct item_layout<info_monitor> {
    template <typename Io, typename T> static constexpr void fields(Io& io, T& x) {
        io(x.avg_int), io(x.last_int), io(x.restr), io(x.count), io(x.addr), io(x.port);
        io(x.mode), io(x.version);
        io.cut();
        io(x.is_ipv6), io.skip(4), io(x.addr6);
    }
};

// Has is_ipv6 and addr6 but no cut, so the IPv6 address is sent whichever form is asked for.
template <> struct item_layout<old_info_monitor> {
    template <typename Io, typename T> static constexpr void fields(Io& io, T& x) {
        io(x.lasttime), io(x.firsttime), io(x.count), io(x.addr), io(x.port), io(x.mode);
        io(x.version), io(x.is_ipv6), io(x.addr6);
    }
};

// The cut falls after keystr, yet a still shorter item ending just before keystr is known by
// CONF_PEER_V1_LEN; decoding one leaves keystr zero. A change to the fields before keystr must be
// repeated in conf_peer_keystr_offset.
template <> struct item_layout<conf_peer> {
    template <typename Io, typename T> static constexpr void fields(Io& io, T& x) {
        io(x.peeraddr), io(x.hmode), io(x.version), io(x.minpoll), io(x.maxpoll);
        io(x.flags), io(x.ttl), io.skip(2), io(x.keyid), io(x.keystr);
        io.cut();
        io(x.is_ipv6), io.skip(4), io(x.peeraddr6);
    }
};

template <> struct item_layout<unpeer_item> {
    template <typename Io, typename T> static constexpr void fields(Io& io, T& x) {
        io(x.peeraddr);
        io.cut();
        io(x.is_ipv6), io(x.peeraddr6);
    }
};

template <> struct item_layout<sys_flags_item> {
    template <typename Io, typename T> static constexpr void fields(Io& io, T& x) { io(x.flags); }
};

// Not the same as restrict_list_item: there is no count, and no filler after is_ipv6.
template <> struct item_layout<restrict_conf_item> {
    template <typename Io, typename T> static constexpr void fields(Io& io, T& x) {
        io(x.addr), io(x.mask), io(x.flags), io(x.mflags);
        io.cut();
        io(x.is_ipv6), io(x.addr6), io(x.mask6);
    }
};

template <> struct item_layout<reset_flags_item> {
    template <typename Io, typename T> static constexpr void fields(Io& io, T& x) { io(x.flags); }
};

template <> struct item_layout<key_item> {
    template <typename Io, typename T> static constexpr void fields(Io& io, T& x) { io(x.keyid); }
};

// The two filler octets after trap_port lie before the cut and so belong to the old size as well.
template <> struct item_layout<trap_conf_item> {
    template <typename Io, typename T> static constexpr void fields(Io& io, T& x) {
        io(x.local_address), io(x.trap_address), io(x.trap_port), io.skip(2);
        io.cut();
        io(x.is_ipv6), io(x.local_address6), io(x.trap_address6);
    }
};

template <> struct item_layout<clock_addr_item> {
    template <typename Io, typename T> static constexpr void fields(Io& io, T& x) {
        io(x.clockadr);
    }
};

// The value and the flags share the single field fudgeval_flags; which of them is meant is not
// decided here.
template <> struct item_layout<clock_fudge_item> {
    template <typename Io, typename T> static constexpr void fields(Io& io, T& x) {
        io(x.clockadr), io(x.which), io(x.fudgetime), io(x.fudgeval_flags);
    }
};

// The layout ends at `size`, and the old form is cut at `old_size` (items
// without an IPv6 part have no cut and one size).
template <typename Item> constexpr bool layout_has_sizes() {
    sizer s;
    Item x{};
    item_layout<Item>::fields(s, x);
    // Only lengths are compared: two fields of equal width that trade places still pass, so the
    // order needs checking by hand.
    return s.pos == Item::size && (s.has_cut ? s.cut_at : s.pos) == Item::old_size;
}

// Where conf_peer's keystr starts: the end of the old configuration item.
constexpr std::size_t conf_peer_keystr_offset() {
    // Repeats the start of the conf_peer layout by hand, because that layout has no mark at this
    // point.
    sizer s;
    conf_peer x{};
    s(x.peeraddr), s(x.hmode), s(x.version), s(x.minpoll), s(x.maxpoll), s(x.flags), s(x.ttl);
    s.skip(2), s(x.keyid);
    return s.pos;
}
static_assert(conf_peer_keystr_offset() == CONF_PEER_V1_LEN);

} // namespace

// The writer is confined to the first n octets of out, so a larger buffer keeps its remaining
// contents. The returned n is the size of the chosen form, not of the buffer.
template <typename Item>
std::size_t priv_encode(const Item& item, priv_form form, std::span<uint8_t> out) {
    const std::size_t n = priv_item_size<Item>(form);
    // Must come before out.first(n), whose behaviour is undefined when out is shorter than n.
    REQUIRE(out.size() >= n);
    writer w{out.first(n), form == priv_form::old_form};
    item_layout<Item>::fields(w, item);
    // Catches a layout whose length disagrees with the size announced for the form; for the old
    // form pos has stopped at the cut.
    ENSURE(w.pos == n);
    return n;
}

// Accepts any length: the input is copied over a zeroed array of the current size, so missing
// octets read as 0 and surplus ones are ignored. An empty span gives an item decoded from zeros
// alone. Callers that must reject short items have to check the length themselves.
template <typename Item> Item priv_decode(std::span<const uint8_t> in) {
    std::array<uint8_t, Item::size> full{};
    const std::size_t n = std::min(in.size(), Item::size);
    std::copy_n(in.begin(), n, full.begin());
    Item item{};
    reader r{full};
    item_layout<Item>::fields(r, item);
    return item;
}

// Checks an item's sizes and instantiates both templates for it, since their bodies are visible
// only in this source. The final semicolon is left to the place of use.
#define PRIV_ITEM(Item)                                                                            \
    static_assert(layout_has_sizes<Item>(), #Item " layout and sizes differ");                     \
    template std::size_t priv_encode<Item>(const Item&, priv_form, std::span<uint8_t>);            \
    template Item priv_decode<Item>(std::span<const uint8_t>)

// A new item needs a layout above and a line in this list; without the line its sizes go unchecked
// and other sources fail to link when they encode or decode it.
PRIV_ITEM(peer_list_item);
PRIV_ITEM(peer_summary_item);
PRIV_ITEM(peer_info_item);
PRIV_ITEM(peer_stats_item);
PRIV_ITEM(sys_info_item);
PRIV_ITEM(sys_stats_item);
PRIV_ITEM(io_stats_item);
PRIV_ITEM(mem_stats_item);
PRIV_ITEM(loop_info_item);
PRIV_ITEM(timer_stats_item);
PRIV_ITEM(restrict_list_item);
PRIV_ITEM(auth_info_item);
PRIV_ITEM(trap_info_item);
PRIV_ITEM(ctl_stats_item);
PRIV_ITEM(kernel_info_item);
PRIV_ITEM(clock_info_item);
PRIV_ITEM(clock_bug_item);
PRIV_ITEM(if_stats_item);
PRIV_ITEM(info_monitor_1);
PRIV_ITEM(info_monitor);
PRIV_ITEM(old_info_monitor);
PRIV_ITEM(conf_peer);
PRIV_ITEM(unpeer_item);
PRIV_ITEM(sys_flags_item);
PRIV_ITEM(restrict_conf_item);
PRIV_ITEM(reset_flags_item);
PRIV_ITEM(key_item);
PRIV_ITEM(trap_conf_item);
PRIV_ITEM(clock_addr_item);
PRIV_ITEM(clock_fudge_item);
