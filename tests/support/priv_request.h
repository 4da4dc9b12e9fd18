// Private (mode-7) requests as a client sends them, and the packets of a
// response as it reads them: shared by the server's unit tests, its fuzz
// seeds, its benchmark and the request client of the whole-program tests.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

#include "quor/authkeys.h"
#include "quor/fixed_point.h"
#include "quor/private_message.h"
#include "quor/wire_bytes.h"

namespace privtest {

// A request: header and nitems items of itemsize octets taken from data
// (zeros where data ends first).
inline std::vector<uint8_t> request(uint8_t code, uint8_t impl = IMPL_CURRENT, unsigned nitems = 0,
                                    unsigned itemsize = 0, std::span<const uint8_t> data = {},
                                    uint8_t version = 2) {
    std::vector<uint8_t> r(PRIV_HEADER_LEN + std::size_t{nitems} * itemsize, 0);
    const priv_header h{PRIV_RM_VN_MODE(false, false, version),
                        PRIV_AUTH_SEQ(false, 0),
                        impl,
                        code,
                        PRIV_ERR_NITEMS(0, nitems),
                        PRIV_MBZ_ITEMSIZE(itemsize)};
    priv_header_build(h, r);
    const std::size_t n = std::min(data.size(), r.size() - PRIV_HEADER_LEN);
    std::copy_n(data.begin(), n, r.begin() + PRIV_HEADER_LEN);
    return r;
}

// Items of one kind, each in the form given, one after the other.
template <typename Item>
std::vector<uint8_t> items(std::initializer_list<Item> list, priv_form form = priv_form::current) {
    std::vector<uint8_t> out;
    for (const Item& it : list) {
        std::vector<uint8_t> one(priv_item_size<Item>(form));
        priv_encode(it, form, one);
        out.insert(out.end(), one.begin(), one.end());
    }
    return out;
}

// A request of items of one kind in the request's form.
template <typename Item>
std::vector<uint8_t> request_of(uint8_t code, std::initializer_list<Item> list,
                                uint8_t impl = IMPL_CURRENT) {
    const priv_form form = impl == IMPL_OLD ? priv_form::old_form : priv_form::current;
    const auto data = items(list, form);
    return request(code, impl, static_cast<unsigned>(list.size()),
                   static_cast<unsigned>(priv_item_size<Item>(form)), data);
}

// Sets the authenticated bit and appends the time stamp and the MAC made
// with key (which the key table must hold): right after the items padded
// to 4 (the packed form), or so that the whole request is fixed_len
// octets long with the MAC in its last 20 (the fixed-size form, for an MD5
// key). False when the MAC could not be made.
inline bool sign(std::vector<uint8_t>& r, keyid_t key, lfp ts, std::size_t fixed_len = 0) {
    const auto h = priv_header_parse(r);
    if (!h) return false;
    r[1] |= PRIV_AUTH;
    const std::size_t packed =
        priv_packed_end(PRIV_NITEMS(h->err_nitems), PRIV_ITEMSIZE(h->zero_itemsize));
    const std::size_t mac_at = fixed_len != 0 ? fixed_len - PRIV_FIXED_MAC_LEN : packed;
    if (mac_at < r.size() + PRIV_TS_LEN) return false;
    r.resize(mac_at - PRIV_TS_LEN, 0);
    r.resize(mac_at + MAX_MAC_LEN, 0);
    put_lfp(r, mac_at - PRIV_TS_LEN, ts);
    const std::size_t mac = authencrypt(key, r, mac_at);
    if (mac == 0 || (fixed_len != 0 && mac != PRIV_FIXED_MAC_LEN)) return false;
    r.resize(mac_at + mac);
    return true;
}

// One packet of a response.
struct reply {
    priv_header header{};
    std::vector<uint8_t> data; // the octets after the header

    uint8_t error() const { return PRIV_ERR(header.err_nitems); }
    unsigned nitems() const { return PRIV_NITEMS(header.err_nitems); }
    unsigned itemsize() const { return PRIV_ITEMSIZE(header.zero_itemsize); }
    unsigned sequence() const { return PRIV_SEQ(header.auth_seq); }
    bool more() const { return PRIV_ISMORE(header.rm_vn_mode); }
    // Item i; empty when the packet does not hold it.
    std::span<const uint8_t> item(unsigned i) const {
        const std::size_t start = std::size_t{i} * itemsize();
        if (i >= nitems() || start + itemsize() > data.size()) return {};
        return std::span(data).subspan(start, itemsize());
    }
    template <typename Item> Item item_as(unsigned i) const { return priv_decode<Item>(item(i)); }
};

// A received packet; none when it is shorter than a header.
inline std::optional<reply> parse_reply(std::span<const uint8_t> d) {
    const auto h = priv_header_parse(d);
    if (!h) return std::nullopt;
    return reply{*h, std::vector<uint8_t>(d.begin() + PRIV_HEADER_LEN, d.end())};
}

} // namespace privtest
