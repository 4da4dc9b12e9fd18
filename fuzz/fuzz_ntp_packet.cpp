// The packet layout on arbitrary datagrams: the header decodes, encodes
// and decodes again to the same octets; the trailer walk ends, stays inside
// the datagram and agrees with pkt_find_mac.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>

#include "quor/ntp_packet.h"

namespace {

void check(bool ok) {
    // Unlike assert, this still stops the run when NDEBUG is defined, and libFuzzer reports the
    // abort as a crash.
    if (!ok) std::abort();
}

void round_trip(std::span<const uint8_t> data) {
    const std::optional<pkt> first = pkt_parse(data);
    // Parsing must succeed exactly when a whole header is present; octets after it make no
    // difference.
    check(first.has_value() == (data.size() >= LEN_PKT_NOMAC));
    if (!first) return;
    uint8_t built[LEN_PKT_NOMAC];
    pkt_build(*first, built);
    check(std::memcmp(built, data.data(), LEN_PKT_NOMAC) == 0);
    const std::optional<pkt> again = pkt_parse(built);
    // This compares the object's raw bytes, so any padding in pkt would have to match too.
    check(again && std::memcmp(&*again, &*first, sizeof(pkt)) == 0);
}

void walk(std::span<const uint8_t> data) {
    if (data.size() < LEN_PKT_NOMAC) {
        check(!pkt_find_mac(data));
        return;
    }
    // An empty result means a malformed trailer, while a trailer without a MAC gives a result of
    // length 0.
    const std::optional<pkt_mac> mac = pkt_find_mac(data);
    bool has_ext = false;
    for (std::size_t off = LEN_PKT_NOMAC;;) {
        const pkt_trailer_item item = pkt_trailer_next(data, off);
        check(item.offset == off);
        switch (item.what) {
        case pkt_trailer_item::kind::end:
            check(off == data.size() && mac && mac->length == 0 && mac->has_ext == has_ext);
            return;
        case pkt_trailer_item::kind::bad_length:
            check(!mac);
            return;
        case pkt_trailer_item::kind::mac:
            // A MAC has to be the last item, ending exactly where the datagram does.
            check(off + item.length == data.size() && item.length <= MAX_MAC_LEN);
            check(mac && mac->offset == off && mac->length == item.length &&
                  mac->keyid == item.word && mac->has_ext == has_ext);
            return;
        case pkt_trailer_item::kind::ext_field:
            // The lower bound makes off advance, so the loop ends; the upper one keeps off within
            // data.size(), so the subtraction cannot wrap on the next pass.
            check(item.length >= MIN_EXT_LEN && item.length % 4 == 0 &&
                  item.length <= data.size() - off);
            has_ext = true;
            off += item.length;
            break;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> datagram(data, size);
    round_trip(datagram);
    walk(datagram);
    return 0;
}
