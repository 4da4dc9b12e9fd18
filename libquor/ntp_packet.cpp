// The NTP header's encoding and the walk over what follows it; see
// include/quor/ntp_packet.h.
#include "quor/ntp_packet.h"

#include <cstring>

#include "isc/assertions.h"
#include "quor/wire_bytes.h"

// Extension fields or a MAC after the fixed header are ignored, and a datagram shorter than the
// header gives nullopt before any byte is read.
std::optional<pkt> pkt_parse(std::span<const uint8_t> data) {
    if (data.size() < LEN_PKT_NOMAC) return std::nullopt;
    pkt p{};
    p.leap_version_mode = data[0];
    p.stratum = data[1];
    p.ppoll = data[2];
    p.precision = static_cast<int8_t>(data[3]);
    p.rootdelay = get_be32(data, PKT_OFF_ROOTDELAY);
    p.rootdisp = get_be32(data, PKT_OFF_ROOTDISP);
    // Copied raw here and in pkt_build, so the refid stays in wire order whatever the host's byte
    // order.
    std::memcpy(&p.refid, data.data() + PKT_OFF_REFID, sizeof p.refid);
    p.reftime = get_lfp(data, PKT_OFF_REFTIME);
    p.org = get_lfp(data, PKT_OFF_ORG);
    p.rec = get_lfp(data, PKT_OFF_REC);
    p.xmt = get_lfp(data, PKT_OFF_XMT);
    return p;
}

void pkt_build(const pkt& p, std::span<uint8_t> out) {
    REQUIRE(out.size() >= LEN_PKT_NOMAC);
    out[0] = p.leap_version_mode;
    out[1] = p.stratum;
    out[2] = p.ppoll;
    out[3] = static_cast<uint8_t>(p.precision);
    put_be32(out, PKT_OFF_ROOTDELAY, p.rootdelay);
    put_be32(out, PKT_OFF_ROOTDISP, p.rootdisp);
    std::memcpy(out.data() + PKT_OFF_REFID, &p.refid, sizeof p.refid);
    put_lfp(out, PKT_OFF_REFTIME, p.reftime);
    put_lfp(out, PKT_OFF_ORG, p.org);
    put_lfp(out, PKT_OFF_REC, p.rec);
    put_lfp(out, PKT_OFF_XMT, p.xmt);
}

pkt_trailer_item pkt_trailer_next(std::span<const uint8_t> datagram, std::size_t offset) {
    using kind = pkt_trailer_item::kind;
    if (offset >= datagram.size()) return {kind::end, offset, 0, 0};
    const std::size_t rem = datagram.size() - offset;
    // The rest must be whole 32-bit words: 22 octets left over, for instance, end the walk as
    // bad_length. Passing this also makes the four-octet read below stay inside the datagram.
    if (rem % 4 != 0 || rem < MIN_EXT_LEN) return {kind::bad_length, offset, rem, 0};
    const uint32_t word = get_be32(datagram, offset);
    // The size of the rest decides before the word is read as a field header: up to MAX_MAC_LEN
    // octets are a MAC, even if the word would also pass for an extension field.
    if (rem <= MAX_MAC_LEN) return {kind::mac, offset, rem, word};
    const std::size_t len = ext_field_length(word);
    // The length counts from offset, header word included, so offset + len is where the next item
    // starts and cannot pass the end.
    if (len % 4 != 0 || len < MIN_EXT_LEN || len > rem)
        return {kind::bad_length, offset, rem, word};
    return {kind::ext_field, offset, len, word};
}

std::optional<pkt_mac> pkt_find_mac(std::span<const uint8_t> datagram) {
    return pkt_walk_trailer(datagram, [](const pkt_trailer_item&) { return true; });
}
