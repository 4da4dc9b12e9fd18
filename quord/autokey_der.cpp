// The DER codec of autokey_der.h.
#include "autokey_der.h"

#include <openssl/bn.h>

#include <limits>
#include <optional>

namespace {

// Turns a list of big numbers into one DER element and back. The encoder gathers the integers in a
// body first, because the outer header must state the body's length. The decoder runs one element
// reader twice over: once on the whole input, then repeatedly on what the outer element holds.
// Both directions report failure as an empty vector, and no state is kept between calls.
constexpr uint8_t TAG_INTEGER = 0x02;
constexpr uint8_t TAG_SEQUENCE = 0x30;
// Larger than any modulus a key file holds; keeps the lengths small.
constexpr std::size_t CONTENT_MAX = 0xffff;

// Callers must keep len within CONTENT_MAX, since the longest form has two length octets and
// higher bits would be lost. A len of 300 gives 82 01 2c after the tag.
void put_header(std::vector<uint8_t>& out, uint8_t tag, std::size_t len) {
    out.push_back(tag);
    if (len < 0x80) {
        out.push_back(static_cast<uint8_t>(len));
    } else if (len <= 0xff) {
        out.push_back(0x81);
        out.push_back(static_cast<uint8_t>(len));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<uint8_t>(len >> 8));
        out.push_back(static_cast<uint8_t>(len));
    }
}

struct tlv {
    uint8_t tag;
    std::span<const uint8_t> content;
    std::size_t size; // header and content
};

// The returned content is a view into in, so it must not outlive those octets.
std::optional<tlv> read_tlv(std::span<const uint8_t> in) {
    if (in.size() < 2) return std::nullopt;
    const uint8_t tag = in[0];
    std::size_t len = in[1];
    std::size_t at = 2;
    if (len == 0x81) {
        if (in.size() < 3 || in[2] < 0x80) return std::nullopt; // not the shortest form
        len = in[2];
        at = 3;
    } else if (len == 0x82) {
        // A zero high octet means a length below 256, which has a shorter form.
        if (in.size() < 4 || in[2] == 0) return std::nullopt;
        len = static_cast<std::size_t>(in[2]) << 8 | in[3];
        at = 4;
    } else if (len >= 0x80) {
        return std::nullopt; // indefinite or longer than this codec allows
    }
    // The size checks above ensure at never exceeds in.size(), so the subtraction cannot wrap.
    if (len > in.size() - at) return std::nullopt;
    return tlv{tag, in.subspan(at, len), at + len};
}

} // namespace

std::vector<uint8_t> der_encode_integers(std::span<const BIGNUM* const> values) {
    std::vector<uint8_t> body;
    for (const BIGNUM* v : values) {
        if (v == nullptr || BN_is_negative(v)) return {};
        // Zero has n == 0 and gets only the pad octet, 02 01 00; 128 becomes 02 02 00 80.
        const int n = BN_num_bytes(v);
        // A leading zero keeps a set top bit from reading as a sign.
        const bool pad = n == 0 || BN_is_bit_set(v, n * 8 - 1);
        const std::size_t len = static_cast<std::size_t>(n) + (pad ? 1 : 0);
        if (len > CONTENT_MAX) return {};
        put_header(body, TAG_INTEGER, len);
        if (pad) body.push_back(0);
        const std::size_t at = body.size();
        body.resize(at + static_cast<std::size_t>(n));
        if (n > 0 && BN_bn2bin(v, body.data() + at) != n) return {};
    }
    if (body.size() > CONTENT_MAX) return {};
    std::vector<uint8_t> out;
    put_header(out, TAG_SEQUENCE, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::vector<quor::ssl::bn_ptr> der_decode_integers(std::span<const uint8_t> der,
                                                   std::size_t count) {
    const std::optional<tlv> seq = read_tlv(der);
    if (!seq || seq->tag != TAG_SEQUENCE || seq->size != der.size()) return {};
    std::vector<quor::ssl::bn_ptr> out;
    std::span<const uint8_t> rest = seq->content;
    while (!rest.empty()) {
        const std::optional<tlv> item = read_tlv(rest);
        if (!item || item->tag != TAG_INTEGER || item->content.empty() || out.size() == count)
            return {};
        const std::span<const uint8_t> c = item->content;
        if (c[0] & 0x80) return {};                                 // negative
        if (c.size() > 1 && c[0] == 0 && !(c[1] & 0x80)) return {}; // not minimal
        if (c.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return {};
        quor::ssl::bn_ptr v(BN_bin2bn(c.data(), static_cast<int>(c.size()), nullptr));
        if (!v) return {};
        out.push_back(std::move(v));
        // An element spans at least its two header octets, so the loop always advances.
        rest = rest.subspan(item->size);
    }
    if (out.size() != count) return {};
    return out;
}
