// The control (mode-6) message that quord answers and quorquery sends:
//  - the 12-octet header as a record (ctl_header) with its encoding, the
//    flag bits of octet 1, the opcodes and the error codes;
//  - the framing of a whole datagram (ctl_frame): header, count data
//    octets, zero padding to 4, and for a MAC further padding to 8 and the
//    trailer of include/quor/authkeys.h;
//  - the three status words (system, association, reference clock) with
//    their builders and field readers, and the event codes they carry;
//  - the data text: "name=value" items (or bare names) joined by ", ", or
//    by ",\r\n" when the line would reach 72 characters, a final "\r\n".
// All multi-octet fields are big-endian on the wire, host order here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "quor/ntp_packet.h"

// ---- sizes ----

inline constexpr std::size_t CTL_HEADER_LEN = 12;
inline constexpr std::size_t CTL_MAX_DATA_LEN = 468; // data octets of one message
// A reply buffer: the header, the data and room for padding and a MAC.
inline constexpr std::size_t CTL_MAX_MSG_LEN = 516;

// ---- octet 0: leap, version, mode ----

// The first octet is the NTP packet's (quor/ntp_packet.h).
inline constexpr uint8_t CTL_MODE = MODE_CONTROL;
inline constexpr uint8_t CTL_MIN_VERSION = NTP_OLDVERSION; // versions answered
inline constexpr uint8_t CTL_MAX_VERSION = NTP_VERSION;

constexpr uint8_t CTL_LI_VN_MODE(uint8_t leap, uint8_t version) {
    return PKT_LI_VN_MODE(leap, version, CTL_MODE);
}
constexpr uint8_t CTL_VERSION(uint8_t li_vn_mode) {
    return PKT_VERSION(li_vn_mode);
}
constexpr uint8_t CTL_PKT_MODE(uint8_t li_vn_mode) {
    return PKT_MODE(li_vn_mode);
}

// ---- octet 1: flags and opcode ----

inline constexpr uint8_t CTL_RESPONSE = 0x80;
inline constexpr uint8_t CTL_ERROR = 0x40;
inline constexpr uint8_t CTL_MORE = 0x20; // further fragments follow
inline constexpr uint8_t CTL_OP_MASK = 0x1f;

constexpr uint8_t CTL_OP(uint8_t r_m_e_op) {
    return r_m_e_op & CTL_OP_MASK;
}
constexpr bool CTL_ISRESPONSE(uint8_t r_m_e_op) {
    return (r_m_e_op & CTL_RESPONSE) != 0;
}
constexpr bool CTL_ISERROR(uint8_t r_m_e_op) {
    return (r_m_e_op & CTL_ERROR) != 0;
}
constexpr bool CTL_ISMORE(uint8_t r_m_e_op) {
    return (r_m_e_op & CTL_MORE) != 0;
}

// Opcodes.
inline constexpr uint8_t CTL_OP_UNSPEC = 0;
inline constexpr uint8_t CTL_OP_READSTAT = 1;
inline constexpr uint8_t CTL_OP_READVAR = 2;
inline constexpr uint8_t CTL_OP_WRITEVAR = 3; // control key
inline constexpr uint8_t CTL_OP_READCLOCK = 4;
inline constexpr uint8_t CTL_OP_WRITECLOCK = 5;
inline constexpr uint8_t CTL_OP_SETTRAP = 6;
inline constexpr uint8_t CTL_OP_ASYNCMSG = 7;   // sent by the daemon to trap receivers
inline constexpr uint8_t CTL_OP_CONFIGURE = 8;  // control key
inline constexpr uint8_t CTL_OP_SAVECONFIG = 9; // control key
inline constexpr uint8_t CTL_OP_READ_MRU = 10;
inline constexpr uint8_t CTL_OP_READ_ORDLIST_A = 11; // control key
inline constexpr uint8_t CTL_OP_REQ_NONCE = 12;
inline constexpr uint8_t CTL_OP_UNSETTRAP = 31;

// Error codes, in the high octet of an error reply's status.
inline constexpr uint8_t CERR_UNSPEC = 0;
inline constexpr uint8_t CERR_PERMISSION = 1;
inline constexpr uint8_t CERR_BADFMT = 2;
inline constexpr uint8_t CERR_BADOP = 3;
inline constexpr uint8_t CERR_BADASSOC = 4;
inline constexpr uint8_t CERR_UNKNOWNVAR = 5;
inline constexpr uint8_t CERR_BADVALUE = 6;
inline constexpr uint8_t CERR_RESTRICT = 7;

constexpr uint16_t CTL_ERROR_STATUS(uint8_t code) {
    return static_cast<uint16_t>(code << 8);
}
constexpr uint8_t CTL_ERROR_CODE(uint16_t status) {
    return static_cast<uint8_t>(status >> 8);
}

// ---- the header ----

struct ctl_header {
    uint8_t li_vn_mode; // leap (bits 7-6), version (5-3), mode 6
    uint8_t r_m_e_op;   // response, error, more, opcode (4-0)
    uint16_t sequence;  // the requester's, echoed in every fragment
    uint16_t status;    // a status word, or an error code in the high octet
    uint16_t associd;   // 0 for the system
    uint16_t offset;    // of this fragment's data within the whole reply
    uint16_t count;     // data octets in this message, padding not counted
};

inline constexpr std::size_t CTL_OFF_SEQUENCE = 2;
inline constexpr std::size_t CTL_OFF_STATUS = 4;
inline constexpr std::size_t CTL_OFF_ASSOCID = 6;
inline constexpr std::size_t CTL_OFF_OFFSET = 8;
inline constexpr std::size_t CTL_OFF_COUNT = 10;
inline constexpr std::size_t CTL_OFF_DATA = CTL_HEADER_LEN;

static_assert(sizeof(ctl_header) == CTL_HEADER_LEN);
static_assert(offsetof(ctl_header, sequence) == CTL_OFF_SEQUENCE);
static_assert(offsetof(ctl_header, status) == CTL_OFF_STATUS);
static_assert(offsetof(ctl_header, associd) == CTL_OFF_ASSOCID);
static_assert(offsetof(ctl_header, offset) == CTL_OFF_OFFSET);
static_assert(offsetof(ctl_header, count) == CTL_OFF_COUNT);
static_assert(CTL_HEADER_LEN + CTL_MAX_DATA_LEN <= CTL_MAX_MSG_LEN);

// The header from the first 12 octets; none when fewer are given.
std::optional<ctl_header> ctl_header_parse(std::span<const uint8_t> data);
// Writes the header into the first 12 octets of out, which must hold them.
void ctl_header_build(const ctl_header& h, std::span<uint8_t> out);

// ---- a whole datagram ----

// Octets of a message with count data octets, padded to 4 (plain) or to 8
// (the part a MAC covers).
constexpr std::size_t ctl_padded_len(std::size_t count) {
    return (CTL_HEADER_LEN + count + 3) & ~std::size_t{3};
}
constexpr std::size_t ctl_auth_len(std::size_t count) {
    return (CTL_HEADER_LEN + count + 7) & ~std::size_t{7};
}

// A received message split into its parts. data lies within the datagram;
// mac is what follows the MAC-covered part (empty when nothing does).
struct ctl_frame {
    ctl_header header{};
    std::span<const uint8_t> data;
    std::size_t auth_len = 0; // octets a MAC covers: header and data padded to 8
    std::span<const uint8_t> mac;
};

enum class ctl_frame_error : uint8_t {
    none,
    too_short,    // under 12 octets
    not_padded,   // length not a multiple of 4
    count_beyond, // count names more octets than follow the header
};

struct ctl_frame_result {
    ctl_frame frame{};
    ctl_frame_error error = ctl_frame_error::none;
};

// Splits a datagram. The header is filled whenever 12 octets are there, so
// an error reply can still echo its sequence and opcode.
ctl_frame_result ctl_frame_parse(std::span<const uint8_t> datagram);

// ---- status words ----

// System: leap (bits 15-14), clock source (13-8), event counter (7-4),
// last system event (3-0).
constexpr uint16_t CTL_SYS_STATUS(unsigned leap, unsigned source, unsigned nevents,
                                  unsigned event) {
    return static_cast<uint16_t>(((leap & 0x3) << 14) | ((source & 0x3f) << 8) |
                                 ((nevents & 0xf) << 4) | (event & 0xf));
}
constexpr unsigned CTL_SYS_LI(uint16_t st) {
    return (st >> 14) & 0x3;
}
constexpr unsigned CTL_SYS_SOURCE(uint16_t st) {
    return (st >> 8) & 0x3f;
}
constexpr unsigned CTL_SYS_NEVNT(uint16_t st) {
    return (st >> 4) & 0xf;
}
constexpr unsigned CTL_SYS_EVENT(uint16_t st) {
    return st & 0xf;
}

// Clock source codes of the system status word.
inline constexpr unsigned CTL_SST_TS_UNSPEC = 0;
inline constexpr unsigned CTL_SST_TS_ATOM = 1; // pps
inline constexpr unsigned CTL_SST_TS_LF = 2;
inline constexpr unsigned CTL_SST_TS_HF = 3;
inline constexpr unsigned CTL_SST_TS_UHF = 4;
inline constexpr unsigned CTL_SST_TS_LOCAL = 5;
inline constexpr unsigned CTL_SST_TS_NTP = 6;
inline constexpr unsigned CTL_SST_TS_UDPTIME = 7; // other
inline constexpr unsigned CTL_SST_TS_WRSTWTCH = 8;
inline constexpr unsigned CTL_SST_TS_TELEPHONE = 9;

// Association: flag bits and selection status (15-8), event counter (7-4),
// last association event (3-0).
inline constexpr unsigned CTL_PST_CONFIG = 0x80;     // configured
inline constexpr unsigned CTL_PST_AUTHENABLE = 0x40; // has a key
inline constexpr unsigned CTL_PST_AUTHENTIC = 0x20;  // last packet authentic
inline constexpr unsigned CTL_PST_REACH = 0x10;      // reach register non-zero
inline constexpr unsigned CTL_PST_BCAST = 0x08;      // multicast, broadcast, pool or manycast
inline constexpr unsigned CTL_PST_SEL_MASK = 0x07;   // selection status, 0 to 7

constexpr uint16_t CTL_PEER_STATUS(unsigned statval, unsigned nevents, unsigned event) {
    return static_cast<uint16_t>(((statval & 0xff) << 8) | ((nevents & 0xf) << 4) | (event & 0xf));
}
constexpr unsigned CTL_PEER_STATVAL(uint16_t st) {
    return (st >> 8) & 0xff;
}
constexpr unsigned CTL_PEER_NEVNT(uint16_t st) {
    return (st >> 4) & 0xf;
}
constexpr unsigned CTL_PEER_EVENT(uint16_t st) {
    return st & 0xf;
}

// Reference clock: last event (7-4), current status (3-0); 15-8 are 0.
constexpr uint16_t CTL_CLK_STATUS(unsigned lastevent, unsigned status) {
    return static_cast<uint16_t>(((lastevent & 0xf) << 4) | (status & 0xf));
}

// The most events a status word counts.
inline constexpr unsigned CTL_MAX_NEVENTS = 15;

// Event codes. An association event carries PEER_EVENT; an Autokey error
// carries CRPT_EVENT; neither marks a system event.
inline constexpr int PEER_EVENT = 0x080;
inline constexpr int CRPT_EVENT = 0x100;

inline constexpr int EVNT_UNSPEC = 0;
inline constexpr int EVNT_NSET = 1;        // freq_not_set
inline constexpr int EVNT_FSET = 2;        // freq_set
inline constexpr int EVNT_SPIK = 3;        // spike_detect
inline constexpr int EVNT_FREQ = 4;        // freq_mode
inline constexpr int EVNT_SYNC = 5;        // clock_sync
inline constexpr int EVNT_SYSRESTART = 6;  // restart
inline constexpr int EVNT_SYSFAULT = 7;    // panic_stop
inline constexpr int EVNT_NOPEER = 8;      // no_sys_peer
inline constexpr int EVNT_ARMED = 9;       // leap_armed
inline constexpr int EVNT_DISARMED = 10;   // leap_disarmed
inline constexpr int EVNT_LEAP = 11;       // leap_event
inline constexpr int EVNT_CLOCKRESET = 12; // clock_step
inline constexpr int EVNT_KERN = 13;       // kern
inline constexpr int EVNT_TAI = 14;        // TAI
inline constexpr int EVNT_LEAPVAL = 15;    // stale_leapsecond_values

inline constexpr int PEVNT_MOBIL = PEER_EVENT | 1;
inline constexpr int PEVNT_DEMOBIL = PEER_EVENT | 2;
inline constexpr int PEVNT_UNREACH = PEER_EVENT | 3;
inline constexpr int PEVNT_REACH = PEER_EVENT | 4;
inline constexpr int PEVNT_RESTART = PEER_EVENT | 5;
inline constexpr int PEVNT_REPLY = PEER_EVENT | 6;    // no_reply
inline constexpr int PEVNT_RATE = PEER_EVENT | 7;     // rate_exceeded
inline constexpr int PEVNT_DENY = PEER_EVENT | 8;     // access_denied
inline constexpr int PEVNT_ARMED = PEER_EVENT | 9;    // leap_armed
inline constexpr int PEVNT_NEWPEER = PEER_EVENT | 10; // sys_peer
inline constexpr int PEVNT_CLOCK = PEER_EVENT | 11;   // clock_event
inline constexpr int PEVNT_AUTH = PEER_EVENT | 12;    // bad_auth
inline constexpr int PEVNT_POPCORN = PEER_EVENT | 13;
inline constexpr int PEVNT_XLEAVE = PEER_EVENT | 14; // interleave_mode
inline constexpr int PEVNT_XERR = PEER_EVENT | 15;   // interleave_error

// ---- the data text ----

inline constexpr std::size_t CTL_MAX_LINE_LEN = 72;

// Whether the comma before an item of item_len characters is followed by
// CR LF rather than a space. line_len counts the characters of the current
// line, the comma already written included.
constexpr bool ctl_text_breaks_line(std::size_t line_len, std::size_t item_len) {
    return item_len + line_len + 1 >= CTL_MAX_LINE_LEN;
}
// Whether a text reply of data_len octets still gets its final CR LF.
constexpr bool ctl_text_has_room_for_crlf(std::size_t data_len) {
    return data_len + 2 < CTL_MAX_DATA_LEN;
}
