// Any datagram as a private message, as quorctl reads replies and quord
// reads requests: the header written back reads as the same header, the
// tail of an authenticated request lies inside the datagram after the
// items, and an item decoded from the data area (of a type the request code
// picks) encodes to octets that
// decode and encode again to the same octets.
#include <array>
#include <cstdint>
#include <cstring>

#include "quor/private_message.h"

namespace {

template <typename Item> void round_trip(std::span<const uint8_t> in) {
    std::array<uint8_t, Item::size> once{}, twice{};
    for (const auto form : {priv_form::old_form, priv_form::current}) {
        const std::size_t n = priv_encode(priv_decode<Item>(in), form, once);
        if (n != priv_item_size<Item>(form)) __builtin_trap();
        const std::size_t m = priv_encode(priv_decode<Item>(std::span(once).first(n)), form, twice);
        if (m != n || std::memcmp(once.data(), twice.data(), n) != 0) __builtin_trap();
    }
}

// One item type per input, chosen by `which`, keeps each run short.
template <typename... Items> void round_trip_one(unsigned which, std::span<const uint8_t> in) {
    unsigned i = 0;
    ((which % sizeof...(Items) == i++ ? round_trip<Items>(in) : void()), ...);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> d(data, size);
    const auto h = priv_header_parse(d);
    if (!h) {
        if (size >= PRIV_HEADER_LEN) __builtin_trap();
        return 0;
    }
    std::array<std::uint8_t, PRIV_HEADER_LEN> out{};
    priv_header_build(*h, out);
    if (std::memcmp(out.data(), data, PRIV_HEADER_LEN) != 0) __builtin_trap();

    const unsigned nitems = PRIV_NITEMS(h->err_nitems);
    const unsigned itemsize = PRIV_ITEMSIZE(h->zero_itemsize);
    if (const auto t = priv_locate_tail(size, nitems, itemsize)) {
        if (t->ts_offset < PRIV_HEADER_LEN + std::size_t{nitems} * itemsize) __builtin_trap();
        if (t->ts_offset + PRIV_TS_LEN != t->mac_offset) __builtin_trap();
        if (t->mac_offset + t->mac_len != size) __builtin_trap();
    }

    const auto items = d.subspan(PRIV_HEADER_LEN);
    round_trip_one<peer_list_item, peer_summary_item, peer_info_item, peer_stats_item,
                   sys_info_item, sys_stats_item, io_stats_item, mem_stats_item, loop_info_item,
                   timer_stats_item, restrict_list_item, auth_info_item, trap_info_item,
                   ctl_stats_item, kernel_info_item, clock_info_item, clock_bug_item, if_stats_item,
                   conf_peer, unpeer_item, sys_flags_item, restrict_conf_item, reset_flags_item,
                   key_item, trap_conf_item, clock_addr_item, clock_fudge_item>(h->request_code,
                                                                                items);
    return 0;
}
