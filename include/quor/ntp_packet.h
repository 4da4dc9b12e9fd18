// The NTP packet as every program sends and receives it: the 48-octet
// header as a record with its encoding, the values of its fields, and the
// framing of what may follow the header (extension fields, then at most
// one MAC trailer).
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "quor/authkeys.h"
#include "quor/fixed_point.h"

inline constexpr uint16_t NTP_PORT = 123;

// ---- sizes ----

inline constexpr std::size_t LEN_PKT_NOMAC = 48; // the header: a basic packet
inline constexpr std::size_t LEN_PKT_MAC = LEN_PKT_NOMAC + MAX_MAC_LEN; // header and a full MAC
inline constexpr std::size_t MIN_EXT_LEN = 4; // shortest extension field, and shortest trailer
inline constexpr std::size_t NAK_LEN = 4;     // crypto-NAK trailer: the key identifier alone

// ---- field values ----

// Leap indicator.
inline constexpr uint8_t LEAP_NOWARNING = 0;
inline constexpr uint8_t LEAP_ADDSECOND = 1;
inline constexpr uint8_t LEAP_DELSECOND = 2;
inline constexpr uint8_t LEAP_NOTINSYNC = 3;

inline constexpr uint8_t NTP_VERSION = 4;    // the current version
inline constexpr uint8_t NTP_OLDVERSION = 1; // the oldest answered

// Modes; also an association's host mode.
inline constexpr uint8_t MODE_UNSPEC = 0;
inline constexpr uint8_t MODE_ACTIVE = 1;
inline constexpr uint8_t MODE_PASSIVE = 2;
inline constexpr uint8_t MODE_CLIENT = 3;
inline constexpr uint8_t MODE_SERVER = 4;
inline constexpr uint8_t MODE_BROADCAST = 5;
inline constexpr uint8_t MODE_CONTROL = 6; // on the wire; as a host mode: broadcast client
inline constexpr uint8_t MODE_BCLIENT = 6;
inline constexpr uint8_t MODE_PRIVATE = 7;

// Poll exponents, log2 seconds.
inline constexpr uint8_t NTP_MINPOLL = 3;
inline constexpr uint8_t NTP_MAXPOLL = 17;

// Stratum: 0 on the wire means unspecified and reads as 16.
inline constexpr uint8_t STRATUM_REFCLOCK = 0;
inline constexpr uint8_t STRATUM_PKT_UNSPEC = 0;
inline constexpr uint8_t NTP_MAXSTRATUM = 15;
inline constexpr uint8_t STRATUM_UNSPEC = 16;

constexpr uint8_t PKT_LEAP(uint8_t leap_version_mode) {
    return (leap_version_mode >> 6) & 0x3;
}
constexpr uint8_t PKT_VERSION(uint8_t leap_version_mode) {
    return (leap_version_mode >> 3) & 0x7;
}
constexpr uint8_t PKT_MODE(uint8_t leap_version_mode) {
    return leap_version_mode & 0x7;
}
constexpr uint8_t PKT_LI_VN_MODE(uint8_t leap, uint8_t version, uint8_t mode) {
    return static_cast<uint8_t>(((leap & 0x3) << 6) | ((version & 0x7) << 3) | (mode & 0x7));
}
constexpr uint8_t PKT_TO_STRATUM(uint8_t s) {
    return s == STRATUM_PKT_UNSPEC ? STRATUM_UNSPEC : s;
}
constexpr uint8_t STRATUM_TO_PKT(uint8_t s) {
    return s == STRATUM_UNSPEC ? STRATUM_PKT_UNSPEC : s;
}

// A reference identifier or kiss code of up to four ASCII characters
// ("LOOP", "RATE", "GPS") as a refid holds it: the characters in wire
// order, NULs after them; what is past four is not read.
constexpr uint32_t refid_of_text(std::string_view text) {
    std::array<uint8_t, 4> octets{};
    for (std::size_t i = 0; i < octets.size() && i < text.size(); ++i)
        octets[i] = static_cast<uint8_t>(text[i]);
    return std::bit_cast<uint32_t>(octets);
}

// ---- the header ----

// Fields in wire order; multi-octet fields big-endian on the wire, host
// order here, except refid, which is compared as four octets and so stays
// in wire order. Read and written field by field, never by a cast.
struct pkt {
    uint8_t leap_version_mode; // leap (bits 7-6), version (5-3), mode (2-0)
    uint8_t stratum;
    uint8_t ppoll;      // poll exponent, log2 seconds
    int8_t precision;   // log2 seconds
    uint32_t rootdelay; // 16.16
    uint32_t rootdisp;  // unsigned 16.16
    uint32_t refid;
    lfp reftime;
    lfp org;
    lfp rec;
    lfp xmt;
};

// Where each field lies in the datagram.
inline constexpr std::size_t PKT_OFF_ROOTDELAY = 4;
inline constexpr std::size_t PKT_OFF_ROOTDISP = 8;
inline constexpr std::size_t PKT_OFF_REFID = 12;
inline constexpr std::size_t PKT_OFF_REFTIME = 16;
inline constexpr std::size_t PKT_OFF_ORG = 24;
inline constexpr std::size_t PKT_OFF_REC = 32;
inline constexpr std::size_t PKT_OFF_XMT = 40;

// The record keeps the wire's order and size.
static_assert(sizeof(pkt) == LEN_PKT_NOMAC);
static_assert(offsetof(pkt, rootdelay) == PKT_OFF_ROOTDELAY);
static_assert(offsetof(pkt, rootdisp) == PKT_OFF_ROOTDISP);
static_assert(offsetof(pkt, refid) == PKT_OFF_REFID);
static_assert(offsetof(pkt, reftime) == PKT_OFF_REFTIME);
static_assert(offsetof(pkt, org) == PKT_OFF_ORG);
static_assert(offsetof(pkt, rec) == PKT_OFF_REC);
static_assert(offsetof(pkt, xmt) == PKT_OFF_XMT);

// The header from the first 48 octets; none when fewer are given.
std::optional<pkt> pkt_parse(std::span<const uint8_t> data);
// Writes the header into the first 48 octets of out, which must hold them.
void pkt_build(const pkt& p, std::span<uint8_t> out);

// ---- after the header: extension fields, then the MAC ----

// An extension field's first word: its type in the high half (the top two
// bits flag a response and an error), its whole length in octets, this
// word included, in the low half.
inline constexpr uint32_t EXT_FLAG_RESPONSE = 0x80000000;
inline constexpr uint32_t EXT_FLAG_ERROR = 0x40000000;
constexpr uint16_t ext_field_type(uint32_t first_word) {
    return static_cast<uint16_t>(first_word >> 16);
}
constexpr std::size_t ext_field_length(uint32_t first_word) {
    return first_word & 0xffff;
}

// One part of what follows the header. The remainder from an offset is
// read thus: not a multiple of 4 or under 4 octets is a bad length; at most
// MAX_MAC_LEN octets is the MAC, which ends the packet; anything longer
// begins with an extension field whose length must be a multiple of 4, at
// least 4 and within the datagram.
struct pkt_trailer_item {
    enum class kind : uint8_t {
        end,        // nothing left
        ext_field,  // an extension field
        mac,        // the MAC trailer: the rest of the datagram
        bad_length, // malformed; nothing after it can be trusted
    };
    kind what = kind::end;
    std::size_t offset = 0; // from the datagram's first octet
    std::size_t length = 0; // octets of the item
    uint32_t word = 0;      // first word: a field's type and length, or the MAC's key identifier
};

// The item at offset (LEN_PKT_NOMAC for the first) of a whole datagram.
pkt_trailer_item pkt_trailer_next(std::span<const uint8_t> datagram, std::size_t offset);

// Where a datagram's MAC lies, after every extension field.
struct pkt_mac {
    std::size_t offset = 0; // octets the MAC covers
    std::size_t length = 0; // 0 without a MAC; NAK_LEN for a crypto-NAK
    keyid_t keyid = 0;      // 0 without a MAC
    bool has_ext = false;   // extension fields came before it
};

// Walks a whole datagram's trailer, handing each extension field to
// on_field (a callable taking a const pkt_trailer_item& and returning false
// to stop the walk). None when the datagram is shorter than the header,
// its trailer is malformed or on_field stopped the walk.
template <typename OnField>
std::optional<pkt_mac> pkt_walk_trailer(std::span<const uint8_t> datagram, OnField&& on_field) {
    if (datagram.size() < LEN_PKT_NOMAC) return std::nullopt;
    pkt_mac found;
    found.offset = datagram.size();
    for (std::size_t off = LEN_PKT_NOMAC;;) {
        const pkt_trailer_item item = pkt_trailer_next(datagram, off);
        switch (item.what) {
        case pkt_trailer_item::kind::end:
            return found;
        case pkt_trailer_item::kind::bad_length:
            return std::nullopt;
        case pkt_trailer_item::kind::mac:
            found.offset = item.offset;
            found.length = item.length;
            found.keyid = item.word;
            return found;
        case pkt_trailer_item::kind::ext_field:
            if (!on_field(item)) return std::nullopt;
            found.has_ext = true;
            off += item.length;
            break;
        }
    }
}

// The MAC of a datagram, which a program checks with authdecrypt (keyid,
// datagram, offset, length); none as for pkt_walk_trailer.
std::optional<pkt_mac> pkt_find_mac(std::span<const uint8_t> datagram);
