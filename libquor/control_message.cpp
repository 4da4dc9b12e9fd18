// The control message's header encoding and datagram framing; see
// include/quor/control_message.h.
#include "quor/control_message.h"

#include "isc/assertions.h"
#include "quor/wire_bytes.h"

// Converts the control message header between wire bytes and a ctl_header, and splits a datagram
// into header, data and MAC. ctl_frame_parse reads the header through ctl_header_parse first,
// because its length checks need the count. The data and mac it returns are views into the
// caller's datagram, which must outlive them.
std::optional<ctl_header> ctl_header_parse(std::span<const uint8_t> data) {
    if (data.size() < CTL_HEADER_LEN) return std::nullopt;
    ctl_header h{};
    h.li_vn_mode = data[0];
    h.r_m_e_op = data[1];
    h.sequence = get_be16(data, CTL_OFF_SEQUENCE);
    h.status = get_be16(data, CTL_OFF_STATUS);
    h.associd = get_be16(data, CTL_OFF_ASSOCID);
    h.offset = get_be16(data, CTL_OFF_OFFSET);
    h.count = get_be16(data, CTL_OFF_COUNT);
    return h;
}

void ctl_header_build(const ctl_header& h, std::span<uint8_t> out) {
    REQUIRE(out.size() >= CTL_HEADER_LEN);
    out[0] = h.li_vn_mode;
    out[1] = h.r_m_e_op;
    put_be16(out, CTL_OFF_SEQUENCE, h.sequence);
    put_be16(out, CTL_OFF_STATUS, h.status);
    put_be16(out, CTL_OFF_ASSOCID, h.associd);
    put_be16(out, CTL_OFF_OFFSET, h.offset);
    put_be16(out, CTL_OFF_COUNT, h.count);
}

ctl_frame_result ctl_frame_parse(std::span<const uint8_t> datagram) {
    ctl_frame_result r;
    const auto h = ctl_header_parse(datagram);
    if (!h) {
        r.error = ctl_frame_error::too_short;
        return r;
    }
    // Stored before the remaining checks, so a not_padded or count_beyond result still carries the
    // header.
    r.frame.header = *h;
    if (datagram.size() % 4 != 0) {
        r.error = ctl_frame_error::not_padded;
        return r;
    }
    const std::size_t body = datagram.size() - CTL_HEADER_LEN;
    // Keeps the data view inside the datagram; a count equal to body still passes.
    if (h->count > body) {
        r.error = ctl_frame_error::count_beyond;
        return r;
    }
    r.frame.data = datagram.subspan(CTL_OFF_DATA, h->count);
    r.frame.auth_len = ctl_auth_len(h->count);
    // With nothing beyond auth_len, mac keeps its default value.
    if (r.frame.auth_len < datagram.size()) r.frame.mac = datagram.subspan(r.frame.auth_len);
    return r;
}
