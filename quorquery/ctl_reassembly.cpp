// Reassembly of a control reply from its fragments, which may come in any
// order, twice, or not at all. Every datagram is judged whole before any
// of it is copied.
#include <cstring>

#include "quor/authkeys.h"
#include "quor/control_message.h"
#include "quor/globals.h"
#include "quor/wire_bytes.h"
#include "quorquery.h"

namespace quorquery {

// Builds one reply in the caller's buffer, which has to outlive the object. accept takes each
// datagram and returns MORE to keep waiting, 0 once the reply is whole, or an error code that ends
// the wait. The fragments held are kept sorted by offset, without duplicates or overlaps, so
// complete need only compare neighbours to find a gap. The data length is set only when accept
// returns 0, and the status comes from the final fragment.
ctl_reassembly::ctl_reassembly(std::span<std::uint8_t> buffer, const ctl_expect& expect, FILE* out)
    : buffer_(buffer), expect_(expect), out_(out) {}

// The columns are index, start, end and length, the end being one past the last octet: a first
// fragment of 468 octets shows 0, 468 and 468.
void ctl_reassembly::list_fragments(FILE* fp) const {
    std::fprintf(fp, "ERR_INCOMPLETE: Received fragments:\n");
    for (int f = 0; f < numfrags_; ++f)
        std::fprintf(fp, "%2u: %5d %5d\t%3d octets\n", unsigned(f), frags_[f].offset,
                     frags_[f].offset + frags_[f].count, frags_[f].count);
    std::fprintf(fp, "last fragment %sreceived\n", seenlastfrag_ ? "" : "not ");
}

bool ctl_reassembly::complete() const {
    // seenlastfrag_ is set only after a fragment has been stored, so frags_[0] is filled whenever
    // it is read here.
    if (!seenlastfrag_ || frags_[0].offset != 0) return false;
    for (int f = 1; f < numfrags_; ++f)
        if (frags_[f - 1].offset + frags_[f - 1].count != frags_[f].offset) return false;
    return true;
}

int ctl_reassembly::accept(std::span<const std::uint8_t> dgram) {
    const std::size_t n = dgram.size();
    const std::optional<ctl_header> hp = ctl_header_parse(dgram);
    // This and the next checks answer MORE, so a stray datagram is passed over without ending the
    // wait for the real reply.
    if (!hp) {
        if (debug) std::printf("Short (%zu byte) packet received\n", n);
        return MORE;
    }
    const ctl_header& h = *hp;
    const unsigned version = CTL_VERSION(h.li_vn_mode);
    if (version < 1 || version > 4) {
        if (debug) std::printf("Packet received with version %u\n", version);
        return MORE;
    }
    if (CTL_PKT_MODE(h.li_vn_mode) != CTL_MODE) {
        if (debug) std::printf("Packet received with mode %d\n", CTL_PKT_MODE(h.li_vn_mode));
        return MORE;
    }
    if (!CTL_ISRESPONSE(h.r_m_e_op)) {
        if (debug) std::printf("Received request packet, wanted response\n");
        return MORE;
    }
    // The sequence number ties a reply to its request; a late answer to an earlier request is
    // dropped here.
    if (h.sequence != expect_.sequence) {
        if (debug)
            std::printf("Received sequnce number %d, wanted %d\n", h.sequence, expect_.sequence);
        return MORE;
    }
    if (CTL_OP(h.r_m_e_op) != expect_.opcode) {
        if (debug)
            std::printf("Received opcode %d, wanted %d (sequence number okay)\n",
                        CTL_OP(h.r_m_e_op), expect_.opcode);
        return MORE;
    }

    // An error reply ends the wait, signed or not: it can only report that
    // the request failed.
    if (CTL_ISERROR(h.r_m_e_op)) {
        const int errcode = CTL_ERROR_CODE(h.status);
        if (CTL_ISMORE(h.r_m_e_op) && debug)
            std::printf("Error code %d received on not-final packet\n", errcode);
        // Code 0 cannot be handed on as it is, since 0 from accept means a complete reply.
        return errcode == 0 ? ERR_UNSPEC : errcode;
    }

    // A different association id is only reported; the datagram is still used.
    if (h.associd != expect_.associd && debug)
        std::printf("Association ID %d doesn't match expected %d\n", h.associd, expect_.associd);

    if (n % 4 != 0) {
        if (debug) std::printf("Response packet not padded, size = %zu\n", n);
        return MORE;
    }
    const std::size_t shouldbesize = ctl_padded_len(h.count);
    // Also keeps the copy at the end of this method from reading past the datagram.
    if (n < shouldbesize) {
        std::fprintf(out_, "Response packet claims %u octets payload, above %ld received\n",
                     h.count, long(n) - long(CTL_HEADER_LEN));
        return ERR_INCOMPLETE;
    }

    // What a MAC behind the data says is shown, never judged: the reply is
    // taken either way (a daemon that refused the key signs with key 0).
    if (debug > 2 && n > shouldbesize) {
        const std::size_t covered = ctl_auth_len(h.count);
        const std::size_t maclen = n > covered ? n - covered : 0;
        if (maclen >= KEY_MAC_LEN) {
            std::printf("Packet shows signs of authentication (total %zu, data %zu, mac %zu)\n", n,
                        covered, maclen);
            const auto word = [&](std::size_t idx) -> unsigned long {
                // Words beyond the datagram show as 0 instead of being read.
                return idx * 4 + 4 <= n ? get_be32(dgram, idx * 4) : 0;
            };
            // The index of the first word after the covered part, where the key id stands: with
            // 480 octets covered k is 120, and words 117 to 122 are printed.
            const std::size_t k = covered / 4;
            std::printf("%08lx %08lx %08lx %08lx %08lx %08lx\n", word(k - 3), word(k - 2),
                        word(k - 1), word(k), word(k + 1), word(k + 2));
            const keyid_t key = get_be32(dgram, covered);
            std::printf("Authenticated with keyid %lu\n", static_cast<unsigned long>(key));
            if (key != 0 && key != xport.info_auth_keyid)
                std::printf("We don't know that key\n");
            else if (authdecrypt(key, dgram, covered, maclen))
                std::printf("Auth okay!\n");
            else
                std::printf("Auth failed!\n");
        }
    }

    if (debug > 1) std::printf("Got packet, size = %zu\n", n);
    const bool more = CTL_ISMORE(h.r_m_e_op);
    // An empty fragment with more to follow would occupy its offset, and the real fragment
    // starting there would then be dropped as a duplicate. An empty final fragment is allowed.
    if (h.count == 0 && more) {
        if (debug) std::printf("Received count of 0 in non-final fragment\n");
        return MORE;
    }
    // The sum is formed as size_t and so cannot wrap; this bound keeps the memcpy inside the
    // buffer.
    if (std::size_t(h.offset) + h.count > buffer_.size()) {
        if (debug) std::printf("Offset %u, count %u, too big for buffer\n", h.offset, h.count);
        return ERR_TOOMUCH;
    }
    if (seenlastfrag_ && !more) {
        if (debug) std::printf("Received second last fragment packet\n");
        return MORE;
    }
    if (debug > 1) std::printf("Packet okay\n");
    // The insertion below writes frags_[numfrags_], so a free slot must be certain before it.
    if (numfrags_ == MAXFRAGS) {
        if (debug > 1) std::printf("Number of fragments exceeds maximum %d\n", MAXFRAGS - 1);
        return ERR_TOOMUCH;
    }

    // The place of the fragment among those held, ordered by offset.
    int f = 0;
    // f ends at the first held fragment that does not start below the new one. As those held do
    // not overlap, only the neighbours f - 1 and f need checking.
    while (f < numfrags_ && frags_[f].offset < h.offset)
        ++f;
    if (f < numfrags_ && frags_[f].offset == h.offset) {
        if (debug)
            std::printf("duplicate %u octets at %u ignored, prior %u at %u\n", h.count, h.offset,
                        frags_[f].count, frags_[f].offset);
        return MORE;
    }
    // With 468 octets held at 0, a fragment at 400 is dropped because 468 > 400, while one at 468
    // fits exactly.
    if (f > 0 && frags_[f - 1].offset + frags_[f - 1].count > h.offset) {
        if (debug)
            std::printf("received frag at %u overlaps with %u octet frag at %u\n", h.offset,
                        frags_[f - 1].count, frags_[f - 1].offset);
        return MORE;
    }
    if (f < numfrags_ && h.offset + h.count > frags_[f].offset) {
        if (debug)
            std::printf("received %u octet frag at %u overlaps with frag at %u\n", h.count,
                        h.offset, frags_[f].offset);
        return MORE;
    }

    // Runs from the top down, so that no entry is overwritten before it has been moved.
    for (int i = numfrags_; i > f; --i)
        frags_[i] = frags_[i - 1];
    frags_[f] = frag{h.offset, h.count};
    ++numfrags_;
    if (!more) {
        seenlastfrag_ = true;
        rstatus_ = h.status;
    }
    // Copies the counted octets only, without the padding. It comes after all the checks, so a
    // rejected datagram leaves the buffer unchanged.
    std::memcpy(buffer_.data() + h.offset, dgram.data() + CTL_HEADER_LEN, h.count);

    if (!complete()) return MORE;
    // With no gaps, the end of the last fragment is the total length: 468 octets at 0 and 100 at
    // 468 make 568.
    datalen_ = std::size_t(frags_[numfrags_ - 1].offset) + frags_[numfrags_ - 1].count;
    if (debug) std::printf("%lu packets reassembled into response\n", (unsigned long)numfrags_);
    return 0;
}

} // namespace quorquery
