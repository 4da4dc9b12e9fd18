// The private (mode-7) management message that quord answers and quorctl
// sends:
//  - the 8-octet header as a record (priv_header) with its encoding and the
//    bit fields of each octet and word;
//  - implementation numbers, request codes and error codes;
//  - the request table's item sizes and authentication flags, which the
//    client needs as much as the server (priv_request_sizes);
//  - where the time stamp and MAC of an authenticated request lie;
//  - every request and response item as a plain record, each with its
//    current form (implementation 3: an is_ipv6 flag and IPv6 fields at the
//    end) and, where it differs, its old form (implementation 2: the same
//    item cut before is_ipv6), and the flag bits and codes they carry.
// Multi-octet fields are big-endian on the wire and host order here; an
// IPv4 address is held as a number (0x7f000001 for 127.0.0.1), an IPv6
// address as its 16 octets in network order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "quor/fixed_point.h"
#include "quor/ntp_packet.h"
#include "quor/sockaddr.h"

// ---- sizes ----

inline constexpr std::size_t PRIV_HEADER_LEN = 8;
inline constexpr std::size_t RESP_DATA_SIZE = 500; // data area of one response packet
inline constexpr std::size_t RESP_MAX_LEN = PRIV_HEADER_LEN + RESP_DATA_SIZE;
inline constexpr unsigned PRIV_MAXSEQ = 127;         // last sequence number: 128 packets at most
inline constexpr std::size_t REQ_MAX_AUTH_LEN = 216; // longest authenticated request
inline constexpr std::size_t PRIV_TS_LEN = 8;        // the request's transmit time stamp
// The MAC of the fixed-size tail: key identifier and a 16-octet digest.
inline constexpr std::size_t PRIV_FIXED_MAC_LEN = 4 + 16;
// What an authenticated request carries beyond its items at the least.
inline constexpr std::size_t PRIV_MIN_TAIL_LEN = PRIV_TS_LEN + PRIV_FIXED_MAC_LEN;
inline constexpr unsigned PRIV_MAX_NITEMS = 0xfff; // 12-bit item count
inline constexpr unsigned PRIV_MAX_ITEMSIZE = 0xfff;
// How far an authenticated request's time stamp may lie from its receive
// time, seconds (exactly this much passes).
inline constexpr double INFO_TS_MAXSKEW = 10.0;

// ---- octet 0: response, more, version, mode ----

inline constexpr uint8_t PRIV_RESPONSE = 0x80;
inline constexpr uint8_t PRIV_MORE = 0x40;
inline constexpr uint8_t PRIV_MODE = MODE_PRIVATE;
inline constexpr uint8_t PRIV_MIN_VERSION = 1; // versions answered
inline constexpr uint8_t PRIV_MAX_VERSION = NTP_VERSION;

constexpr bool PRIV_ISRESPONSE(uint8_t rm_vn_mode) {
    return (rm_vn_mode & PRIV_RESPONSE) != 0;
}
constexpr bool PRIV_ISMORE(uint8_t rm_vn_mode) {
    return (rm_vn_mode & PRIV_MORE) != 0;
}
constexpr uint8_t PRIV_VERSION(uint8_t rm_vn_mode) {
    return (rm_vn_mode >> 3) & 0x7;
}
constexpr uint8_t PRIV_PKT_MODE(uint8_t rm_vn_mode) {
    return rm_vn_mode & 0x7;
}
constexpr uint8_t PRIV_RM_VN_MODE(bool response, bool more, uint8_t version) {
    return static_cast<uint8_t>((response ? PRIV_RESPONSE : 0) | (more ? PRIV_MORE : 0) |
                                ((version & 0x7) << 3) | PRIV_MODE);
}

// ---- octet 1: authenticated, sequence ----

inline constexpr uint8_t PRIV_AUTH = 0x80;

constexpr bool PRIV_ISAUTH(uint8_t auth_seq) {
    return (auth_seq & PRIV_AUTH) != 0;
}
constexpr uint8_t PRIV_SEQ(uint8_t auth_seq) {
    return auth_seq & 0x7f;
}
constexpr uint8_t PRIV_AUTH_SEQ(bool auth, unsigned seq) {
    return static_cast<uint8_t>((auth ? PRIV_AUTH : 0) | (seq & 0x7f));
}

// ---- octet 2: implementation ----

inline constexpr uint8_t IMPL_UNIV = 0;    // universal requests
inline constexpr uint8_t IMPL_OLD = 2;     // old item forms, IPv4 only
inline constexpr uint8_t IMPL_CURRENT = 3; // current item forms, IPv4 or IPv6

// ---- octet 3: request codes ----

inline constexpr uint8_t REQ_PEER_LIST = 0;
inline constexpr uint8_t REQ_PEER_LIST_SUM = 1;
inline constexpr uint8_t REQ_PEER_INFO = 2;
inline constexpr uint8_t REQ_PEER_STATS = 3;
inline constexpr uint8_t REQ_SYS_INFO = 4;
inline constexpr uint8_t REQ_SYS_STATS = 5;
inline constexpr uint8_t REQ_IO_STATS = 6;
inline constexpr uint8_t REQ_MEM_STATS = 7;
inline constexpr uint8_t REQ_LOOP_INFO = 8;
inline constexpr uint8_t REQ_TIMER_STATS = 9;
inline constexpr uint8_t REQ_CONFIG = 10;
inline constexpr uint8_t REQ_UNCONFIG = 11;
inline constexpr uint8_t REQ_SET_SYS_FLAG = 12;
inline constexpr uint8_t REQ_CLR_SYS_FLAG = 13;
inline constexpr uint8_t REQ_GET_RESTRICT = 16;
inline constexpr uint8_t REQ_RESADDFLAGS = 17;
inline constexpr uint8_t REQ_RESSUBFLAGS = 18;
inline constexpr uint8_t REQ_UNRESTRICT = 19;
inline constexpr uint8_t REQ_MON_GETLIST = 20;
inline constexpr uint8_t REQ_RESET_STATS = 21;
inline constexpr uint8_t REQ_RESET_PEER = 22;
inline constexpr uint8_t REQ_REREAD_KEYS = 23;
inline constexpr uint8_t REQ_TRUSTKEY = 26;
inline constexpr uint8_t REQ_UNTRUSTKEY = 27;
inline constexpr uint8_t REQ_AUTHINFO = 28;
inline constexpr uint8_t REQ_TRAPS = 29;
inline constexpr uint8_t REQ_ADD_TRAP = 30;
inline constexpr uint8_t REQ_CLR_TRAP = 31;
inline constexpr uint8_t REQ_REQUEST_KEY = 32;
inline constexpr uint8_t REQ_CONTROL_KEY = 33;
inline constexpr uint8_t REQ_GET_CTLSTATS = 34;
inline constexpr uint8_t REQ_GET_CLOCKINFO = 36;
inline constexpr uint8_t REQ_SET_CLKFUDGE = 37;
inline constexpr uint8_t REQ_GET_KERNEL = 38;
inline constexpr uint8_t REQ_GET_CLKBUGINFO = 39;
inline constexpr uint8_t REQ_MON_GETLIST_1 = 42;
inline constexpr uint8_t REQ_IF_STATS = 44;
inline constexpr uint8_t REQ_IF_RELOAD = 45;

// ---- octets 4-5: error, item count; octets 6-7: must be zero, item size ----

// Error codes.
inline constexpr uint8_t INFO_OKAY = 0;
inline constexpr uint8_t INFO_ERR_IMPL = 1;   // implementation not supported
inline constexpr uint8_t INFO_ERR_REQ = 2;    // request code not supported
inline constexpr uint8_t INFO_ERR_FMT = 3;    // format error
inline constexpr uint8_t INFO_ERR_NODATA = 4; // nothing to report, or no such thing
inline constexpr uint8_t INFO_ERR_AUTH = 7;   // authentication failure or permission denied

constexpr uint8_t PRIV_ERR(uint16_t err_nitems) {
    return static_cast<uint8_t>(err_nitems >> 12);
}
constexpr unsigned PRIV_NITEMS(uint16_t err_nitems) {
    return err_nitems & 0xfff;
}
constexpr uint16_t PRIV_ERR_NITEMS(uint8_t err, unsigned nitems) {
    return static_cast<uint16_t>(((err & 0xf) << 12) | (nitems & 0xfff));
}
constexpr unsigned PRIV_MBZ(uint16_t zero_itemsize) {
    return zero_itemsize >> 12;
}
constexpr unsigned PRIV_ITEMSIZE(uint16_t zero_itemsize) {
    return zero_itemsize & 0xfff;
}
constexpr uint16_t PRIV_MBZ_ITEMSIZE(unsigned itemsize) {
    return static_cast<uint16_t>(itemsize & 0xfff);
}

// ---- the header ----

struct priv_header {
    uint8_t rm_vn_mode;     // response, more, version (5-3), mode 7
    uint8_t auth_seq;       // authenticated, sequence (6-0)
    uint8_t implementation; // IMPL_*
    uint8_t request_code;   // REQ_*
    uint16_t err_nitems;    // error (15-12), item count (11-0)
    uint16_t zero_itemsize; // must be zero (15-12), item size (11-0)
};

inline constexpr std::size_t PRIV_OFF_IMPLEMENTATION = 2;
inline constexpr std::size_t PRIV_OFF_REQUEST_CODE = 3;
inline constexpr std::size_t PRIV_OFF_ERR_NITEMS = 4;
inline constexpr std::size_t PRIV_OFF_ZERO_ITEMSIZE = 6;
inline constexpr std::size_t PRIV_OFF_DATA = PRIV_HEADER_LEN;

static_assert(sizeof(priv_header) == PRIV_HEADER_LEN);
static_assert(offsetof(priv_header, implementation) == PRIV_OFF_IMPLEMENTATION);
static_assert(offsetof(priv_header, request_code) == PRIV_OFF_REQUEST_CODE);
static_assert(offsetof(priv_header, err_nitems) == PRIV_OFF_ERR_NITEMS);
static_assert(offsetof(priv_header, zero_itemsize) == PRIV_OFF_ZERO_ITEMSIZE);

// The header from the first 8 octets; none when fewer are given.
std::optional<priv_header> priv_header_parse(std::span<const uint8_t> data);
// Writes the header into the first 8 octets of out, which must hold them.
void priv_header_build(const priv_header& h, std::span<uint8_t> out);

// ---- the authenticated request's tail ----

// After the items: the 8-octet time stamp, then the MAC (key identifier and
// digest). In the packed form they follow the items padded to 4 octets; a
// request longer than that plus 24 octets is of the fixed-size form, whose
// MAC is its last 20 octets, the time stamp the 8 before them.
struct priv_tail {
    std::size_t ts_offset;
    std::size_t mac_offset;
    std::size_t mac_len;
};

// End of the packed time stamp: header and items padded to 4, plus 8.
constexpr std::size_t priv_packed_end(unsigned nitems, unsigned itemsize) {
    return (PRIV_HEADER_LEN + std::size_t{nitems} * itemsize + PRIV_TS_LEN + 3) & ~std::size_t{3};
}
// Where the tail of an authenticated request of `length` octets lies; none
// when the request is shorter than its items and PRIV_MIN_TAIL_LEN.
std::optional<priv_tail> priv_locate_tail(std::size_t length, unsigned nitems, unsigned itemsize);

// ---- item forms ----

enum class priv_form : uint8_t {
    old_form, // implementation 2: cut before is_ipv6
    current,  // implementation 3
};

using ipv6_octets = std::array<uint8_t, 16>;

// An item's address fields (IPv4 in host order) as a socket address of the
// family given, and a socket address as those fields: zero for the other
// family.
sockaddr_u priv_item_address(bool v6, uint32_t addr4, const ipv6_octets& addr6, uint16_t port = 0);
uint32_t priv_addr4_of(const sockaddr_u& a);
ipv6_octets priv_addr6_of(const sockaddr_u& a);

// Every item record has `size` (current form) and `old_size` (old form,
// equal where the item has no IPv6 part). Encoding writes the form's size
// and returns it; fields the daemon does not fill are written as zeros.
// Decoding reads an item of any length: what is missing reads as zero, what
// lies beyond the current form is ignored.
template <typename Item>
std::size_t priv_encode(const Item& item, priv_form form, std::span<uint8_t> out);
template <typename Item> Item priv_decode(std::span<const uint8_t> in);

template <typename Item> constexpr std::size_t priv_item_size(priv_form form) {
    return form == priv_form::current ? Item::size : Item::old_size;
}

// ---- information items (responses) ----

// Peer flag bits of the peer items.
inline constexpr uint16_t INFO_FLAG_CONFIG = 0x01;
inline constexpr uint16_t INFO_FLAG_SYSPEER = 0x02;
inline constexpr uint16_t INFO_FLAG_BURST = 0x04;
inline constexpr uint16_t INFO_FLAG_REFCLOCK = 0x08;
inline constexpr uint16_t INFO_FLAG_PREFER = 0x10;
inline constexpr uint16_t INFO_FLAG_AUTHENTIC = 0x20;     // the association authenticates
inline constexpr uint16_t INFO_FLAG_SEL_CANDIDATE = 0x40; // selection status sel_candidate
inline constexpr uint16_t INFO_FLAG_SHORTLIST = 0x80;     // sel_sys.peer or above
inline constexpr uint16_t INFO_FLAG_IBURST = 0x100;       // peer_stats_item only

// System flag bits of sys_info_item.
inline constexpr uint8_t INFO_FLAG_BCLIENT = 0x01;
inline constexpr uint8_t INFO_FLAG_AUTHENABLE = 0x02;
inline constexpr uint8_t INFO_FLAG_NTP = 0x04;
inline constexpr uint8_t INFO_FLAG_KERNEL = 0x08;
inline constexpr uint8_t INFO_FLAG_CAL = 0x10;
inline constexpr uint8_t INFO_FLAG_PPS_SYNC = 0x20;
inline constexpr uint8_t INFO_FLAG_MONITOR = 0x40;
inline constexpr uint8_t INFO_FLAG_FILEGEN = 0x80;

// REQ_PEER_LIST response; also the request item of REQ_PEER_INFO and
// REQ_PEER_STATS.
struct peer_list_item {
    static constexpr std::size_t size = 32, old_size = 8;
    uint32_t addr = 0;
    uint16_t port = 0;
    uint8_t hmode = 0;
    uint8_t flags = 0;
    uint32_t is_ipv6 = 0;
    ipv6_octets addr6{};
};

// REQ_PEER_LIST_SUM.
struct peer_summary_item {
    static constexpr std::size_t size = 72, old_size = 32;
    uint32_t dstadr = 0;
    uint32_t srcadr = 0;
    uint16_t srcport = 0;
    uint8_t stratum = 0;
    uint8_t hpoll = 0;
    uint8_t ppoll = 0;
    uint8_t reach = 0;
    uint8_t flags = 0;
    uint8_t hmode = 0;
    sfp delay = 0;
    lfp offset{};
    ufp dispersion = 0;
    uint32_t is_ipv6 = 0;
    ipv6_octets dstadr6{};
    ipv6_octets srcadr6{};
};

inline constexpr std::size_t PRIV_FILTER_STAGES = 8; // of an association's clock filter

// REQ_PEER_INFO.
struct peer_info_item {
    static constexpr std::size_t size = 280, old_size = 240;
    uint32_t dstadr = 0;
    uint32_t srcadr = 0;
    uint16_t srcport = 0;
    uint8_t flags = 0;
    uint8_t leap = 0;
    uint8_t hmode = 0;
    uint8_t pmode = 0;
    uint8_t stratum = 0;
    uint8_t ppoll = 0;
    uint8_t hpoll = 0;
    int8_t precision = 0;
    uint8_t version = 0;
    uint8_t reach = 0;
    uint8_t unreach = 0;
    uint8_t flash = 0;
    uint8_t ttl = 0;
    uint16_t flash2 = 0;
    uint16_t associd = 0;
    uint32_t keyid = 0;
    uint32_t refid = 0; // its four octets, the first in the high byte
    uint32_t timer = 0;
    ufp rootdelay = 0;
    ufp rootdispersion = 0;
    lfp reftime{};
    lfp org{};
    lfp rec{};
    lfp xmt{};
    std::array<sfp, PRIV_FILTER_STAGES> filtdelay{};
    std::array<lfp, PRIV_FILTER_STAGES> filtoffset{};
    std::array<uint8_t, PRIV_FILTER_STAGES> order{};
    sfp delay = 0;
    ufp dispersion = 0;
    lfp offset{};
    ufp selectdisp = 0;
    sfp estbdelay = 0;
    uint32_t is_ipv6 = 0;
    ipv6_octets dstadr6{};
    ipv6_octets srcadr6{};
};

// REQ_PEER_STATS.
struct peer_stats_item {
    static constexpr std::size_t size = 120, old_size = 80;
    uint32_t dstadr = 0;
    uint32_t srcadr = 0;
    uint16_t srcport = 0;
    uint16_t flags = 0;
    uint32_t timereset = 0;
    uint32_t timereceived = 0;
    uint32_t timetosend = 0;
    uint32_t timereachable = 0;
    uint32_t sent = 0;
    uint32_t processed = 0;
    uint32_t badauth = 0;
    uint32_t bogusorg = 0;
    uint32_t oldpkt = 0;
    uint32_t seldisp = 0;
    uint32_t selbroken = 0;
    uint8_t candidate = 0;
    uint32_t is_ipv6 = 0;
    ipv6_octets dstadr6{};
    ipv6_octets srcadr6{};
};

// REQ_SYS_INFO.
struct sys_info_item {
    static constexpr std::size_t size = 80, old_size = 56;
    uint32_t peer = 0;
    uint8_t peer_mode = 0;
    uint8_t leap = 0;
    uint8_t stratum = 0;
    int8_t precision = 0;
    sfp rootdelay = 0;
    ufp rootdispersion = 0;
    uint32_t refid = 0;
    lfp reftime{};
    uint32_t poll = 0;
    uint8_t flags = 0;
    sfp bdelay = 0;
    sfp jitter = 0;
    lfp authdelay{};
    ufp stability = 0;
    uint32_t is_ipv6 = 0;
    ipv6_octets peer6{};
};

// REQ_SYS_STATS.
struct sys_stats_item {
    static constexpr std::size_t size = 44, old_size = 44;
    uint32_t timeup = 0;
    uint32_t timereset = 0;
    uint32_t denied = 0;
    uint32_t oldversionpkt = 0;
    uint32_t newversionpkt = 0;
    uint32_t unknownversion = 0; // the declined count
    uint32_t badlength = 0;
    uint32_t processed = 0;
    uint32_t badauth = 0;
    uint32_t received = 0;
    uint32_t limitrejected = 0;
};

// REQ_IO_STATS.
struct io_stats_item {
    static constexpr std::size_t size = 40, old_size = 40;
    uint32_t timereset = 0;
    uint16_t totalrecvbufs = 0;
    uint16_t freerecvbufs = 0;
    uint16_t fullrecvbufs = 0;
    uint16_t lowwater = 0;
    uint32_t dropped = 0;
    uint32_t ignored = 0;
    uint32_t received = 0;
    uint32_t sent = 0;
    uint32_t notsent = 0;
    uint32_t interrupts = 0;
    uint32_t int_received = 0;
};

inline constexpr std::size_t PRIV_HASH_CHAINS = 128; // association hash chains

// REQ_MEM_STATS.
struct mem_stats_item {
    static constexpr std::size_t size = 148, old_size = 148;
    uint32_t timereset = 0;
    uint16_t totalpeermem = 0;
    uint16_t freepeermem = 0;
    uint32_t findpeer_calls = 0;
    uint32_t allocations = 0;
    uint32_t demobilizations = 0;
    std::array<uint8_t, PRIV_HASH_CHAINS> hashcount{};
};

// REQ_LOOP_INFO.
struct loop_info_item {
    static constexpr std::size_t size = 24, old_size = 24;
    lfp last_offset{};
    lfp drift_comp{};
    uint32_t compliance = 0;
    uint32_t watchdog_timer = 0;
};

// REQ_TIMER_STATS.
struct timer_stats_item {
    static constexpr std::size_t size = 16, old_size = 16;
    uint32_t timereset = 0;
    uint32_t alarms = 0;
    uint32_t overflows = 0;
    uint32_t xmtcalls = 0;
};

// REQ_GET_RESTRICT.
struct restrict_list_item {
    static constexpr std::size_t size = 56, old_size = 16;
    uint32_t addr = 0;
    uint32_t mask = 0;
    uint32_t count = 0;
    uint16_t flags = 0;
    uint16_t mflags = 0;
    uint32_t is_ipv6 = 0;
    ipv6_octets addr6{};
    ipv6_octets mask6{};
};

// REQ_AUTHINFO.
struct auth_info_item {
    static constexpr std::size_t size = 36, old_size = 36;
    uint32_t timereset = 0;
    uint32_t numkeys = 0;
    uint32_t numfreekeys = 0;
    uint32_t keylookups = 0;
    uint32_t keynotfound = 0;
    uint32_t encryptions = 0;
    uint32_t decryptions = 0;
    uint32_t expired = 0;
    uint32_t keyuncached = 0;
};

// REQ_TRAPS.
struct trap_info_item {
    static constexpr std::size_t size = 64, old_size = 28;
    uint32_t local_address = 0; // 0: the wildcard endpoint
    uint32_t trap_address = 0;
    uint16_t trap_port = 0;
    uint16_t sequence = 0;
    uint32_t settime = 0;
    uint32_t origtime = 0;
    uint32_t resets = 0;
    uint32_t flags = 0;
    uint32_t is_ipv6 = 0;
    ipv6_octets local_address6{};
    ipv6_octets trap_address6{};
};

// REQ_GET_CTLSTATS.
struct ctl_stats_item {
    static constexpr std::size_t size = 60, old_size = 60;
    uint32_t ctltimereset = 0;
    uint32_t numctlreq = 0;
    uint32_t numctlbadpkts = 0;
    uint32_t numctlresponses = 0;
    uint32_t numctlfrags = 0;
    uint32_t numctlerrors = 0;
    uint32_t numctltooshort = 0;
    uint32_t numctlinputresp = 0;
    uint32_t numctlinputfrag = 0;
    uint32_t numctlinputerr = 0;
    uint32_t numctlbadoffset = 0;
    uint32_t numctlbadversion = 0;
    uint32_t numctldatatooshort = 0;
    uint32_t numctlbadop = 0;
    uint32_t numasyncmsgs = 0;
};

// REQ_GET_KERNEL: the kernel's timex record.
struct kernel_info_item {
    static constexpr std::size_t size = 60, old_size = 60;
    int32_t offset = 0;
    int32_t freq = 0;
    int32_t maxerror = 0;
    int32_t esterror = 0;
    uint16_t status = 0;
    int16_t shift = 0;
    int32_t constant = 0;
    int32_t precision = 0;
    int32_t tolerance = 0;
    int32_t ppsfreq = 0;
    int32_t jitter = 0;
    int32_t stabil = 0;
    int32_t jitcnt = 0;
    int32_t calcnt = 0;
    int32_t errcnt = 0;
    int32_t stbcnt = 0;
};

// REQ_GET_CLOCKINFO (its request items are clock_addr_item).
struct clock_info_item {
    static constexpr std::size_t size = 52, old_size = 52;
    uint32_t clockadr = 0;
    uint8_t type = 0;
    uint8_t flags = 0;
    uint8_t lastevent = 0;
    uint8_t currentstatus = 0;
    uint32_t polls = 0;
    uint32_t noresponse = 0;
    uint32_t badformat = 0;
    uint32_t baddata = 0;
    uint32_t timestarted = 0;
    lfp fudgetime1{};
    lfp fudgetime2{};
    int32_t fudgeval1 = 0;
    uint32_t fudgeval2 = 0;
};

inline constexpr std::size_t NUMCBUGVALUES = 16;
inline constexpr std::size_t NUMCBUGTIMES = 32;

// REQ_GET_CLKBUGINFO.
struct clock_bug_item {
    static constexpr std::size_t size = 332, old_size = 332;
    uint32_t clockadr = 0;
    uint8_t nvalues = 0; // at most NUMCBUGVALUES
    uint8_t ntimes = 0;  // at most NUMCBUGTIMES
    uint16_t svalues = 0;
    uint32_t stimes = 0;
    std::array<uint32_t, NUMCBUGVALUES> values{};
    std::array<lfp, NUMCBUGTIMES> times{};
};

// Actions of if_stats_item.
inline constexpr uint8_t PRIV_IFS_EXISTS = 1;
inline constexpr uint8_t PRIV_IFS_CREATED = 2;
inline constexpr uint8_t PRIV_IFS_DELETED = 3;

inline constexpr std::size_t IFS_NAME_LEN = 32; // with its terminating NUL

// REQ_IF_STATS and REQ_IF_RELOAD. Addresses: IPv4 in the first 4 octets
// (network order), or IPv6. The old form has the three addresses only.
struct if_stats_item {
    static constexpr std::size_t size = 136, old_size = 48;
    ipv6_octets addr{};
    ipv6_octets bcast{};
    ipv6_octets mask{};
    uint32_t is_ipv6 = 0;
    std::array<char, IFS_NAME_LEN> name{};
    uint32_t flags = 0;
    uint32_t last_ttl = 0;
    uint32_t num_mcast = 0;
    uint32_t received = 0;
    uint32_t sent = 0;
    uint32_t notsent = 0;
    uint32_t uptime = 0;
    uint32_t scopeid = 0;
    uint32_t ifindex = 0;
    uint32_t ifnum = 0;
    uint32_t peercnt = 0;
    uint16_t family = 0;
    uint8_t ignore_packets = 0;
    uint8_t action = 0;
};

// The monitor list of REQ_MON_GETLIST_1 and REQ_MON_GETLIST in the three
// layouts daemons have answered with, told apart by their size (the
// daemon here answers both requests with INFO_ERR_NODATA; quorctl reads
// them all). Intervals are seconds.
struct info_monitor_1 {
    static constexpr std::size_t size = 72, old_size = 32;
    uint32_t avg_int = 0;  // between packets, on average
    uint32_t last_int = 0; // since the last packet
    uint32_t restr = 0;    // restriction bits
    uint32_t count = 0;    // packets
    uint32_t addr = 0;     // remote
    uint32_t daddr = 0;    // local
    uint32_t flags = 0;
    uint16_t port = 0;
    uint8_t mode = 0;    // of the last packet
    uint8_t version = 0; // of the last packet
    uint32_t is_ipv6 = 0;
    ipv6_octets addr6{};
    ipv6_octets daddr6{};
};

struct info_monitor {
    static constexpr std::size_t size = 48, old_size = 24;
    uint32_t avg_int = 0;
    uint32_t last_int = 0;
    uint32_t restr = 0;
    uint32_t count = 0;
    uint32_t addr = 0;
    uint16_t port = 0;
    uint8_t mode = 0;
    uint8_t version = 0;
    uint32_t is_ipv6 = 0;
    ipv6_octets addr6{};
};

struct old_info_monitor {
    static constexpr std::size_t size = 40, old_size = 40;
    uint32_t lasttime = 0;  // seconds since the last packet
    uint32_t firsttime = 0; // seconds since the first packet
    uint32_t count = 0;
    uint32_t addr = 0;
    uint16_t port = 0;
    uint8_t mode = 0;
    uint8_t version = 0;
    uint32_t is_ipv6 = 0;
    ipv6_octets addr6{};
};

// ---- configuration items (requests) ----

// Configuration flag bits of conf_peer (the others are ignored).
inline constexpr uint8_t CONF_FLAG_PREFER = 0x02;
inline constexpr uint8_t CONF_FLAG_BURST = 0x04;
inline constexpr uint8_t CONF_FLAG_IBURST = 0x08;
inline constexpr uint8_t CONF_FLAG_SKEY = 0x20; // Autokey

// REQ_CONFIG.
struct conf_peer {
    static constexpr std::size_t size = 168, old_size = 144;
    uint32_t peeraddr = 0;
    uint8_t hmode = 0;
    uint8_t version = 0;
    uint8_t minpoll = 0;
    uint8_t maxpoll = 0;
    uint8_t flags = 0;
    uint8_t ttl = 0;
    uint32_t keyid = 0;
    std::array<uint8_t, 128> keystr{};
    uint32_t is_ipv6 = 0;
    ipv6_octets peeraddr6{};
};

// REQ_UNCONFIG and REQ_RESET_PEER.
struct unpeer_item {
    static constexpr std::size_t size = 24, old_size = 4;
    uint32_t peeraddr = 0;
    uint32_t is_ipv6 = 0;
    ipv6_octets peeraddr6{};
};

// Switch bits of REQ_SET_SYS_FLAG and REQ_CLR_SYS_FLAG.
inline constexpr uint32_t SYS_FLAG_BCLIENT = 0x01;
inline constexpr uint32_t SYS_FLAG_PPS = 0x02;
inline constexpr uint32_t SYS_FLAG_NTP = 0x04;
inline constexpr uint32_t SYS_FLAG_KERNEL = 0x08;
inline constexpr uint32_t SYS_FLAG_MONITOR = 0x10;
inline constexpr uint32_t SYS_FLAG_FILEGEN = 0x20;
inline constexpr uint32_t SYS_FLAG_AUTH = 0x40;
inline constexpr uint32_t SYS_FLAG_CAL = 0x80;

// REQ_SET_SYS_FLAG and REQ_CLR_SYS_FLAG.
struct sys_flags_item {
    static constexpr std::size_t size = 4, old_size = 4;
    uint32_t flags = 0;
};

// REQ_RESADDFLAGS, REQ_RESSUBFLAGS and REQ_UNRESTRICT.
struct restrict_conf_item {
    static constexpr std::size_t size = 48, old_size = 12;
    uint32_t addr = 0;
    uint32_t mask = 0;
    uint16_t flags = 0;
    uint16_t mflags = 0;
    uint32_t is_ipv6 = 0;
    ipv6_octets addr6{};
    ipv6_octets mask6{};
};

// Counter groups of REQ_RESET_STATS.
inline constexpr uint32_t RESET_FLAG_ALLPEERS = 0x01;
inline constexpr uint32_t RESET_FLAG_IO = 0x02;
inline constexpr uint32_t RESET_FLAG_SYS = 0x04;
inline constexpr uint32_t RESET_FLAG_MEM = 0x08;
inline constexpr uint32_t RESET_FLAG_TIMER = 0x10;
inline constexpr uint32_t RESET_FLAG_AUTH = 0x20;
inline constexpr uint32_t RESET_FLAG_CTL = 0x40;
inline constexpr uint32_t RESET_ALLFLAGS = 0x7f;

// REQ_RESET_STATS.
struct reset_flags_item {
    static constexpr std::size_t size = 4, old_size = 4;
    uint32_t flags = 0;
};

// REQ_TRUSTKEY, REQ_UNTRUSTKEY, REQ_REQUEST_KEY and REQ_CONTROL_KEY.
struct key_item {
    static constexpr std::size_t size = 4, old_size = 4;
    uint32_t keyid = 0;
};

// REQ_ADD_TRAP and REQ_CLR_TRAP.
struct trap_conf_item {
    static constexpr std::size_t size = 48, old_size = 12;
    uint32_t local_address = 0; // 0: the wildcard endpoint
    uint32_t trap_address = 0;
    uint16_t trap_port = 0; // 0: the default trap port
    uint32_t is_ipv6 = 0;
    ipv6_octets local_address6{};
    ipv6_octets trap_address6{};
};

// REQ_GET_CLOCKINFO and REQ_GET_CLKBUGINFO: a reference clock's address.
struct clock_addr_item {
    static constexpr std::size_t size = 4, old_size = 4;
    uint32_t clockadr = 0;
};

// What clock_fudge_item sets.
inline constexpr uint32_t FUDGE_TIME1 = 1;
inline constexpr uint32_t FUDGE_TIME2 = 2;
inline constexpr uint32_t FUDGE_VAL1 = 3;
inline constexpr uint32_t FUDGE_VAL2 = 4;
inline constexpr uint32_t FUDGE_FLAGS = 5;

// REQ_SET_CLKFUDGE.
struct clock_fudge_item {
    static constexpr std::size_t size = 20, old_size = 20;
    uint32_t clockadr = 0;
    uint32_t which = 0;
    lfp fudgetime{};
    uint32_t fudgeval_flags = 0;
};

// ---- the request table ----

// One row: request code, whether the request must be authenticated with
// the request key, and the item size of the old form (IPv4) and of the
// current form (IPv6). The server accepts either size with either
// implementation number. Implementation 0 has no request at all.
struct priv_request_sizes {
    uint8_t code;
    bool needs_auth;
    uint16_t v4_itemsize;
    uint16_t v6_itemsize;
};

inline constexpr bool PRIV_AUTH_NEEDED = true;
inline constexpr bool PRIV_NO_AUTH = false;

template <typename Item> constexpr priv_request_sizes priv_row(uint8_t code, bool auth) {
    return {code, auth, static_cast<uint16_t>(Item::old_size), static_cast<uint16_t>(Item::size)};
}
constexpr priv_request_sizes priv_row_noitems(uint8_t code, bool auth) {
    return {code, auth, 0, 0};
}

// Implementations 2 and 3, in the order the server searches them; codes
// without a row are not supported.
inline constexpr priv_request_sizes ntp_request_sizes[] = {
    priv_row_noitems(REQ_PEER_LIST, PRIV_NO_AUTH),
    priv_row_noitems(REQ_PEER_LIST_SUM, PRIV_NO_AUTH),
    priv_row<peer_list_item>(REQ_PEER_INFO, PRIV_NO_AUTH),
    priv_row<peer_list_item>(REQ_PEER_STATS, PRIV_NO_AUTH),
    priv_row_noitems(REQ_SYS_INFO, PRIV_NO_AUTH),
    priv_row_noitems(REQ_SYS_STATS, PRIV_NO_AUTH),
    priv_row_noitems(REQ_IO_STATS, PRIV_NO_AUTH),
    priv_row_noitems(REQ_MEM_STATS, PRIV_NO_AUTH),
    priv_row_noitems(REQ_LOOP_INFO, PRIV_NO_AUTH),
    priv_row_noitems(REQ_TIMER_STATS, PRIV_NO_AUTH),
    priv_row<conf_peer>(REQ_CONFIG, PRIV_AUTH_NEEDED),
    priv_row<unpeer_item>(REQ_UNCONFIG, PRIV_AUTH_NEEDED),
    priv_row<sys_flags_item>(REQ_SET_SYS_FLAG, PRIV_AUTH_NEEDED),
    priv_row<sys_flags_item>(REQ_CLR_SYS_FLAG, PRIV_AUTH_NEEDED),
    priv_row_noitems(REQ_GET_RESTRICT, PRIV_NO_AUTH),
    priv_row<restrict_conf_item>(REQ_RESADDFLAGS, PRIV_AUTH_NEEDED),
    priv_row<restrict_conf_item>(REQ_RESSUBFLAGS, PRIV_AUTH_NEEDED),
    priv_row<restrict_conf_item>(REQ_UNRESTRICT, PRIV_AUTH_NEEDED),
    priv_row_noitems(REQ_MON_GETLIST, PRIV_NO_AUTH),
    priv_row_noitems(REQ_MON_GETLIST_1, PRIV_NO_AUTH),
    // The current form's reset item was never given an IPv6 size.
    {REQ_RESET_STATS, PRIV_AUTH_NEEDED, reset_flags_item::size, 0},
    priv_row<unpeer_item>(REQ_RESET_PEER, PRIV_AUTH_NEEDED),
    priv_row_noitems(REQ_REREAD_KEYS, PRIV_AUTH_NEEDED),
    priv_row<key_item>(REQ_TRUSTKEY, PRIV_AUTH_NEEDED),
    priv_row<key_item>(REQ_UNTRUSTKEY, PRIV_AUTH_NEEDED),
    priv_row_noitems(REQ_AUTHINFO, PRIV_NO_AUTH),
    priv_row_noitems(REQ_TRAPS, PRIV_NO_AUTH),
    priv_row<trap_conf_item>(REQ_ADD_TRAP, PRIV_AUTH_NEEDED),
    priv_row<trap_conf_item>(REQ_CLR_TRAP, PRIV_AUTH_NEEDED),
    priv_row<key_item>(REQ_REQUEST_KEY, PRIV_AUTH_NEEDED),
    priv_row<key_item>(REQ_CONTROL_KEY, PRIV_AUTH_NEEDED),
    priv_row_noitems(REQ_GET_CTLSTATS, PRIV_NO_AUTH),
    priv_row_noitems(REQ_GET_KERNEL, PRIV_NO_AUTH),
    priv_row<clock_addr_item>(REQ_GET_CLOCKINFO, PRIV_NO_AUTH),
    priv_row<clock_fudge_item>(REQ_SET_CLKFUDGE, PRIV_AUTH_NEEDED),
    priv_row<clock_addr_item>(REQ_GET_CLKBUGINFO, PRIV_NO_AUTH),
    priv_row_noitems(REQ_IF_STATS, PRIV_AUTH_NEEDED),
    priv_row_noitems(REQ_IF_RELOAD, PRIV_AUTH_NEEDED),
};

// The row for a request code of implementation 2 or 3; none when the code
// is not supported.
constexpr const priv_request_sizes* priv_find_request(uint8_t code) {
    for (const auto& row : ntp_request_sizes)
        if (row.code == code) return &row;
    return nullptr;
}

// The old configuration item, which implementation 3 still accepts for
// REQ_CONFIG: the conf_peer fields up to keyid.
inline constexpr std::size_t CONF_PEER_V1_LEN = 16;

// Whether an item size is one the request's row accepts.
constexpr bool priv_itemsize_ok(const priv_request_sizes& row, uint8_t implementation,
                                unsigned itemsize) {
    return itemsize == row.v4_itemsize || itemsize == row.v6_itemsize ||
           (implementation == IMPL_CURRENT && row.code == REQ_CONFIG &&
            itemsize == CONF_PEER_V1_LEN);
}

// The largest item of either direction; a buffer this long holds any one.
inline constexpr std::size_t PRIV_MAX_ITEM_LEN = clock_bug_item::size;
static_assert(PRIV_MAX_ITEM_LEN <= RESP_DATA_SIZE);
static_assert(conf_peer::size <= PRIV_MAX_ITEM_LEN && peer_info_item::size <= PRIV_MAX_ITEM_LEN);
