// Lists longer than one reply: the MRU list (opcode 10), fetched with
// nonces bound to the requester's address and port in a series of
// requests each starting after the entries the client holds; the ordered
// lists "ifstats" and "addr_restrictions" (opcode 11); and the nonce
// itself (opcode 12). Rows are items numbered by row whose order within
// the row is random, with random noise items among them.
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "ntp_control.h"
#include "ntp_io.h"
#include "ntp_monitor.h"
#include "ntp_proto.h"
#include "ntp_restrict.h"
#include "quor/globals.h"
#include "quor/log_limit.h"
#include "quor/msyslog.h"
#include "quor/ntp_random.h"
#include "quor/recvbuff.h"
#include "quor/status_text.h"
#include "quor/systime.h"
#include "quor/textconv.h"

namespace {

// ---- nonces ----

constexpr uint32_t NONCE_TIMEOUT = 16;   // seconds a nonce stays valid
constexpr uint32_t SALT_LIFETIME = 3600; // seconds before the salt is drawn anew

// The one salt every nonce is derived from. The flag is kept apart from the time because a salt
// drawn while current_time is 0 would otherwise look as if it had never been drawn.
struct nonce_salt {
    uint32_t value[4]{};
    unsigned long drawn = 0;
    bool set = false;
};
nonce_salt salt;

// Lets a unique_ptr own the digest context, so derive_nonce releases it on its failure return as
// well as on success.
struct md_ctx_free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Called at the head of each derivation, so the salt ages only when nonces are made or checked.
// With drawn at 1000, a call at 4599 keeps the salt and a call at 4600 replaces it. Nonces derived
// from the old salt stop matching at that moment, even those younger than NONCE_TIMEOUT.
void refresh_salt() {
    if (salt.set && current_time - salt.drawn < SALT_LIFETIME) return;
    do {
        for (uint32_t& v : salt.value)
            v = static_cast<uint32_t>(ntp_random());
    } while (salt.value[0] == 0);
    salt.drawn = current_time;
    salt.set = true;
}

// Writes the most significant octet first whatever the host's byte order; p must have room for
// four octets.
void put_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

log_limit digest_limit{"nonce digest unavailable"};
log_limit mrulist_limit{"mrulist rejected due to nomrulist restriction"};

// ---- random order ----

// 31 random bits.
uint32_t noise31() {
    // The mask fixes the number of usable bits at 31, which item_shuffle counts down from and
    // send_random_tag_value divides up.
    return static_cast<uint32_t>(ntp_random()) & 0x7fffffff;
}

// Hands out the items of a row in random order: each next() takes `bits`
// more random bits modulo the row's item count, moving up to the next
// item not yet sent.
class item_shuffle {
  public:
    // count must be from 1 to 32, since sent_ has one bit per item. redraw may be false only if
    // count times bits fits in 31, as with the 18 bits of an MRU row; the 48 bits of an ifstats
    // row need it.
    item_shuffle(unsigned count, unsigned bits, bool redraw)
        : count_(count), bits_(bits), redraw_(redraw), noise_(noise31()), left_(31) {}
    // Call it at most count times: once each item is sent, the search for a free one would not
    // end. With count 6 and bits 3, the low bits 7 give item 1; if the next three bits are 1, item
    // 1 is taken and item 2 is returned.
    unsigned next() {
        // Fewer bits are left than one pick needs, so a fresh word replaces the remainder. At 4
        // bits a pick, seven picks leave 3 bits and the eighth draws again.
        if (redraw_ && left_ < bits_) {
            noise_ = noise31();
            left_ = 31;
        }
        unsigned which = (noise_ & ((1u << bits_) - 1)) % count_;
        noise_ >>= bits_;
        // Clamped so that the unsigned count stops at 0 instead of wrapping round when redraw_ is
        // off.
        left_ -= std::min(left_, bits_);
        while (sent_ & (1u << which))
            which = (which + 1) % count_;
        sent_ |= 1u << which;
        return which;
    }

  private:
    unsigned count_;
    unsigned bits_;
    bool redraw_;
    uint32_t noise_;
    unsigned left_;
    uint32_t sent_ = 0;
};

// A noise item: three random letters, "." and the row's index, with a
// random value below 65536.
void send_random_tag_value(int indx) {
    // Three shifts of 5 use up 15 of the 31 bits, leaving 16 for the value. A noise of 33 with
    // index 2 gives the letters h, b, a and so the item "hba.2" with value 0.
    uint32_t noise = noise31();
    char tag[32];
    tag[0] = static_cast<char>('a' + noise % 26);
    noise >>= 5;
    tag[1] = static_cast<char>('a' + noise % 26);
    noise >>= 5;
    tag[2] = static_cast<char>('a' + noise % 26);
    noise >>= 5;
    std::snprintf(tag + 3, sizeof tag - 3, ".%d", indx);
    ctl_putuint(tag, noise);
}

// For text that ends in a NUL; it is passed on to be sent without quotes.
void put_unq(const char* tag, const char* text) {
    ctl_putunqstr(tag, text, std::strlen(text));
}

// A row's item name: "prefix.index".
class row_tag {
  public:
    // The index is turned into digits once and reused for each item of the row. 24 characters hold
    // a 64-bit long with its sign; to_chars adds no NUL, so the length is kept beside them.
    explicit row_tag(long index) {
        const auto r = std::to_chars(num_, num_ + sizeof num_, index);
        numlen_ = static_cast<std::size_t>(r.ptr - num_);
    }
    // The returned text lives in buf_ and is overwritten by the next call, so use it before asking
    // for another tag. Index 3 with prefix "addr" gives "addr.3".
    const char* operator()(std::string_view prefix) {
        // An overlong prefix is cut rather than the index, keeping room for the dot, the digits
        // and the closing NUL.
        const std::size_t p = std::min(prefix.size(), sizeof buf_ - numlen_ - 2);
        std::memcpy(buf_, prefix.data(), p);
        buf_[p] = '.';
        std::memcpy(buf_ + p + 1, num_, numlen_);
        buf_[p + 1 + numlen_] = '\0';
        return buf_;
    }

  private:
    char num_[24];
    std::size_t numlen_ = 0;
    char buf_[48];
};

// ---- MRU rows ----

void send_mru_entry(const mon_entry* mon, int count) {
    // count is the row's number within this reply, not a position in the MRU list, so a client
    // can't use it to resume.
    row_tag tag(count);
    item_shuffle order(6, 3, false);
    for (int i = 0; i < 6; ++i) {
        switch (order.next()) {
        case 0: {
            // Held in a local because sockporttoa takes an address, while the entry's address
            // comes back by value.
            const sockaddr_u addr = mon_entry_addr(mon);
            put_unq(tag("addr"), sockporttoa(&addr));
            break;
        }
        case 1:
            ctl_putts(tag("last"), &mon->last);
            break;
        case 2:
            ctl_putts(tag("first"), &mon->first);
            break;
        case 3:
            ctl_putint(tag("ct"), mon->count);
            break;
        case 4:
            ctl_putuint(tag("mv"), mon->mode_version & 0x3f);
            break;
        default:
            ctl_puthex(tag("rs"), mon->restrict_flags);
            break;
        }
    }
}

// The parameters of an MRU request.
constexpr int MRU_MAX_PRIORS = 16;
constexpr uint16_t MRU_MAX_FRAGS = 128;
constexpr uint32_t MRU_MAX_LIMIT = 256; // rows when no frags is given

// The values up to P_LADDR stand for single parameters. From P_PRIORS on, codes come in pairs:
// last.i is P_PRIORS + 2i and addr.i is P_PRIORS + 2i + 1.
enum mru_param : uint16_t {
    P_NONCE,
    P_FRAGS,
    P_LIMIT,
    P_MINCOUNT,
    P_RESALL,
    P_RESANY,
    P_MAXLSTINT,
    P_LADDR,
    P_PRIORS,
};

// The prior rows must keep last at even and addr at odd offsets, because parse_prior works out
// both index and kind from the offset alone. "addr.3" has offset 7: index 3, odd, so an address.
constexpr ctl_var mru_params[] = {
    {P_NONCE, CTL_VAR_READ, "nonce"},
    {P_FRAGS, CTL_VAR_READ, "frags"},
    {P_LIMIT, CTL_VAR_READ, "limit"},
    {P_MINCOUNT, CTL_VAR_READ, "mincount"},
    {P_RESALL, CTL_VAR_READ, "resall"},
    {P_RESANY, CTL_VAR_READ, "resany"},
    {P_MAXLSTINT, CTL_VAR_READ, "maxlstint"},
    {P_LADDR, CTL_VAR_READ, "laddr"},
    {P_PRIORS + 0, CTL_VAR_READ, "last.0"},
    {P_PRIORS + 1, CTL_VAR_READ, "addr.0"},
    {P_PRIORS + 2, CTL_VAR_READ, "last.1"},
    {P_PRIORS + 3, CTL_VAR_READ, "addr.1"},
    {P_PRIORS + 4, CTL_VAR_READ, "last.2"},
    {P_PRIORS + 5, CTL_VAR_READ, "addr.2"},
    {P_PRIORS + 6, CTL_VAR_READ, "last.3"},
    {P_PRIORS + 7, CTL_VAR_READ, "addr.3"},
    {P_PRIORS + 8, CTL_VAR_READ, "last.4"},
    {P_PRIORS + 9, CTL_VAR_READ, "addr.4"},
    {P_PRIORS + 10, CTL_VAR_READ, "last.5"},
    {P_PRIORS + 11, CTL_VAR_READ, "addr.5"},
    {P_PRIORS + 12, CTL_VAR_READ, "last.6"},
    {P_PRIORS + 13, CTL_VAR_READ, "addr.6"},
    {P_PRIORS + 14, CTL_VAR_READ, "last.7"},
    {P_PRIORS + 15, CTL_VAR_READ, "addr.7"},
    {P_PRIORS + 16, CTL_VAR_READ, "last.8"},
    {P_PRIORS + 17, CTL_VAR_READ, "addr.8"},
    {P_PRIORS + 18, CTL_VAR_READ, "last.9"},
    {P_PRIORS + 19, CTL_VAR_READ, "addr.9"},
    {P_PRIORS + 20, CTL_VAR_READ, "last.10"},
    {P_PRIORS + 21, CTL_VAR_READ, "addr.10"},
    {P_PRIORS + 22, CTL_VAR_READ, "last.11"},
    {P_PRIORS + 23, CTL_VAR_READ, "addr.11"},
    {P_PRIORS + 24, CTL_VAR_READ, "last.12"},
    {P_PRIORS + 25, CTL_VAR_READ, "addr.12"},
    {P_PRIORS + 26, CTL_VAR_READ, "last.13"},
    {P_PRIORS + 27, CTL_VAR_READ, "addr.13"},
    {P_PRIORS + 28, CTL_VAR_READ, "last.14"},
    {P_PRIORS + 29, CTL_VAR_READ, "addr.14"},
    {P_PRIORS + 30, CTL_VAR_READ, "last.15"},
    {P_PRIORS + 31, CTL_VAR_READ, "addr.15"},
    {0, CTL_VAR_EOV, ""},
};
// Eight single parameters, 32 prior rows and the end row make 41. Changing MRU_MAX_PRIORS without
// changing the table fails to compile here instead of letting an offset run past the arrays in
// mru_request.
static_assert(std::size(mru_params) == P_PRIORS + 2 * MRU_MAX_PRIORS + 1);

// What the client asked for, with zero or null meaning that a parameter was not given; skip_entry
// treats such a filter as switched off.
struct mru_request {
    char nonce[128] = "";
    bool have_nonce = false;
    uint16_t frags = 0;
    uint32_t limit = 0;
    int mincount = 0;
    uint16_t resall = 0;
    uint16_t resany = 0;
    uint32_t maxlstint = 0;
    interface* lcladr = nullptr;
    int priors = 0; // starting points counted, given in index order from 0
    lfp last[MRU_MAX_PRIORS]{};
    sockaddr_u addr[MRU_MAX_PRIORS]{};
    bool addr_set[MRU_MAX_PRIORS]{};
};

// si is the offset from P_PRIORS. A pair is counted only when its index equals priors, so the
// usable pairs have no gaps: pairs 0 and 2 without 1 leave priors at 1. Repeating a pair already
// counted does not count it twice.
void parse_prior(mru_request& q, int si, const char* val) {
    const int i = si / 2;
    if (si % 2 == 0) {
        unsigned s = 0;
        unsigned f = 0;
        // Both halves must be there in hex with the "0x" in front; otherwise the time stamp held
        // so far is kept.
        if (std::sscanf(val, "0x%08x.%08x", &s, &f) != 2) return;
        q.last[i] = lfp{s, f};
        if (i == q.priors && q.addr_set[i]) ++q.priors;
    } else {
        if (!decodenetnum(val, &q.addr[i])) return;
        q.addr_set[i] = true;
        if (i == q.priors && q.last[i].seconds != 0 && q.last[i].fraction != 0) ++q.priors;
    }
}

// Reads the parameters up to the end of the items or the first one that
// names no parameter (the rest is ignored).
void parse_mru_params(mru_request& q) {
    // Where a number can't be read, its field keeps the value it had, normally the default. When a
    // parameter is repeated, the later value replaces the earlier one.
    char* val = nullptr;
    for (;;) {
        const ctl_var* v = ctl_getitem(mru_params, &val);
        if (v == nullptr || (v->flags & CTL_VAR_EOV)) return;
        switch (v->code) {
        case P_NONCE:
            // Bounded copy: text beyond 127 characters is cut. The nonces made by generate_nonce
            // have 24.
            std::snprintf(q.nonce, sizeof q.nonce, "%s", val);
            q.have_nonce = true;
            break;
        case P_FRAGS:
            std::sscanf(val, "%hu", &q.frags);
            break;
        case P_LIMIT:
            std::sscanf(val, "%u", &q.limit);
            break;
        case P_MINCOUNT:
            // A negative count or unreadable text becomes 0, which filters nothing out.
            if (std::sscanf(val, "%d", &q.mincount) != 1 || q.mincount < 0) q.mincount = 0;
            break;
        case P_RESALL:
            // The "0x" is required: "0x10" sets the mask to 16, while "10" leaves it as it was.
            std::sscanf(val, "0x%hx", &q.resall);
            break;
        case P_RESANY:
            std::sscanf(val, "0x%hx", &q.resany);
            break;
        case P_MAXLSTINT:
            std::sscanf(val, "%u", &q.maxlstint);
            break;
        case P_LADDR: {
            sockaddr_u laddr{};
            if (decodenetnum(val, &laddr)) q.lcladr = getinterface(&laddr, 0);
            break;
        }
        default:
            parse_prior(q, v->code - P_PRIORS, val);
            break;
        }
    }
}

// The entry of the list with exactly this address, port and last-heard
// time stamp, found through the hash.
mon_entry* find_prior(const sockaddr_u* addr, const lfp& last) {
    for (mon_entry* mon = mon_hash_chain(addr); mon != nullptr; mon = mon->hash_link) {
        const sockaddr_u held = mon_entry_addr(mon);
        // The first entry with the same address and port settles the search. If its time stamp
        // differs, the client's copy is out of date and null is returned, so read_mru_list goes on
        // to the next starting point.
        if (sockaddr_eq_port(&held, addr))
            return (mon->last.seconds == last.seconds && mon->last.fraction == last.fraction)
                       ? mon
                       : nullptr;
    }
    return nullptr;
}

// True when the entry fails one of the filters given. resall wants all its bits present, resany at
// least one: with flags 0x5, a resall of 0x6 skips the entry but a resany of 0x6 keeps it.
bool skip_entry(const mru_request& q, const mon_entry* mon, const lfp& now) {
    if (mon->count < q.mincount) return true;
    if (q.resall && (mon->restrict_flags & q.resall) != q.resall) return true;
    if (q.resany && !(mon->restrict_flags & q.resany)) return true;
    // Compares whole seconds, unsigned: heard at 900 with now at 1000 is an age of 100, so a
    // maxlstint of 60 skips the entry.
    if (q.maxlstint > 0 && now.seconds - mon->last.seconds > q.maxlstint) return true;
    if (q.lcladr != nullptr && !mon_entry_on(mon, q.lcladr)) return true;
    return false;
}

// The list is a ring through its head mon_mru_list, so the newest entry's newer link leads back to
// the head. That is turned into null here, which ends the walk in read_mru_list and marks the
// newest end.
mon_entry* newer_than(const mon_entry* mon) {
    mon_entry* n = mon->mru_newer;
    return n == &mon_mru_list ? nullptr : n;
}

// Stepping to the newer side from the head arrives at the oldest entry. The list is empty if the
// head links to itself, or if its link is still null.
mon_entry* oldest_entry() {
    return mon_mru_list.mru_newer == &mon_mru_list || mon_mru_list.mru_newer == nullptr
               ? nullptr
               : mon_mru_list.mru_newer;
}

// ---- ordered lists ----

void send_ifstats_entry(const interface* la, unsigned ifnum) {
    row_tag tag(static_cast<long>(ifnum));
    // Twelve items at four bits each need 48 random bits, hence the redraw. The count here, the
    // loop bound and the cases below must change together.
    item_shuffle order(12, 4, true);
    for (int i = 0; i < 12; ++i) {
        switch (order.next()) {
        case 0:
            put_unq(tag("addr"), sockporttoa(&la->sin));
            break;
        case 1:
            // Without an open broadcast socket the item is still sent, with empty text, so each
            // row has the same twelve names.
            if (la->flags & EP_BCASTOPEN)
                put_unq(tag("bcast"), sockporttoa(&la->bcast));
            else
                ctl_putunqstr(tag("bcast"), "", 0);
            break;
        case 2:
            // Inverted: 1 means that the interface's packets are not being ignored.
            ctl_putuint(tag("en"), !la->ignore_packets);
            break;
        case 3:
            // The length is bounded by the array, so a name that fills it without a closing NUL is
            // not read past its end.
            ctl_putstr(tag("name"), la->name, strnlen(la->name, sizeof la->name));
            break;
        case 4:
            ctl_puthex(tag("flags"), la->flags);
            break;
        case 5:
            ctl_putint(tag("tl"), la->last_ttl);
            break;
        case 6:
            ctl_putint(tag("mc"), la->num_mcast);
            break;
        case 7:
            ctl_putint(tag("rx"), static_cast<long>(la->received));
            break;
        case 8:
            ctl_putint(tag("tx"), static_cast<long>(la->sent));
            break;
        case 9:
            ctl_putint(tag("txerr"), static_cast<long>(la->notsent));
            break;
        case 10:
            ctl_putuint(tag("pc"), la->peercnt);
            break;
        default:
            ctl_putuint(tag("up"), current_time - la->starttime);
            break;
        }
    }
    send_random_tag_value(static_cast<int>(ifnum));
}

// Searches the whole list once per number so that rows go out in order of ifnum, whatever the
// order of ep_list. A number with no interface sends no row, so the row numbers may have gaps.
void read_ifstats() {
    for (int ifnum = 0; ifnum < sys_ifnum; ++ifnum) {
        for (const interface* la = ep_list; la != nullptr; la = la->link) {
            if (la->ifnum != ifnum) continue;
            send_ifstats_entry(la, static_cast<unsigned>(ifnum));
            break;
        }
    }
    // The 0 says that no more follows; it is also what ends the reply when there were no rows.
    ctl_flushpkt(0);
}

void sockaddrs_from_restrict(const restrict_entry* pres, bool v6, sockaddr_u* addr,
                             sockaddr_u* mask) {
    *addr = sockaddr_u{};
    *mask = sockaddr_u{};
    // IPv4 values are kept in host order and need htonl, while IPv6 ones are already in socket
    // form and are copied as they stand. v6 must match the list the entry came from, as it selects
    // which member of u is read.
    if (!v6) {
        addr->sa4.sin_family = AF_INET;
        addr->sa4.sin_addr.s_addr = htonl(pres->u.v4.addr);
        mask->sa4.sin_family = AF_INET;
        mask->sa4.sin_addr.s_addr = htonl(pres->u.v4.mask);
    } else {
        addr->sa6.sin6_family = AF_INET6;
        addr->sa6.sin6_addr = pres->u.v6.addr;
        mask->sa6.sin6_family = AF_INET6;
        mask->sa6.sin6_addr = pres->u.v6.mask;
    }
}

void send_restrict_entry(const restrict_entry* pres, bool v6, unsigned idx) {
    row_tag tag(static_cast<long>(idx));
    sockaddr_u addr;
    sockaddr_u mask;
    sockaddrs_from_restrict(pres, v6, &addr, &mask);
    // Four items at two bits each use only 8 of the 31 bits, so one draw serves the whole row.
    item_shuffle order(4, 2, true);
    for (int i = 0; i < 4; ++i) {
        switch (order.next()) {
        case 0:
            put_unq(tag("addr"), socktoa(&addr));
            break;
        case 1:
            put_unq(tag("mask"), socktoa(&mask));
            break;
        case 2:
            ctl_putuint(tag("hits"), pres->hits);
            break;
        default: {
            char flags[256];
            const char* match = res_match_flags(pres->mflags);
            const char* access = res_access_flags(pres->flags);
            // With no match flags the blank is left out too, so the text does not begin with a
            // space.
            if (*match == '\0')
                std::snprintf(flags, sizeof flags, "%s", access);
            else
                std::snprintf(flags, sizeof flags, "%s %s", match, access);
            put_unq(tag("flags"), flags);
            break;
        }
        }
    }
    send_random_tag_value(static_cast<int>(idx));
}

// IPv4 entries come first and idx runs on into the IPv6 list: after three IPv4 rows, the first
// IPv6 row is number 3. The row number therefore does not tell the family.
void read_addr_restrictions() {
    unsigned idx = 0;
    for (const restrict_entry* r = restrictlist4; r != nullptr; r = r->link)
        send_restrict_entry(r, false, idx++);
    for (const restrict_entry* r = restrictlist6; r != nullptr; r = r->link)
        send_restrict_entry(r, true, idx++);
    ctl_flushpkt(0);
}

} // namespace

// ---- nonces ----

uint32_t derive_nonce(const sockaddr_u* addr, uint32_t ts_i, uint32_t ts_f) {
    // Must come before the salt is copied below. generate_nonce and validate_nonce both reach the
    // salt only through here, so neither can work with one that was not drawn.
    refresh_salt();
    // Sized for IPv6: salt, two time stamp words, address, port, salt again, 58 octets in all.
    // IPv4 fills only 46, and n, not the array size, is what gets hashed.
    uint8_t input[16 + 4 + 4 + 16 + 2 + 16];
    std::size_t n = 0;
    for (uint32_t v : salt.value) {
        put_be32(input + n, v);
        n += 4;
    }
    const std::size_t salt_len = n;
    put_be32(input + n, ts_i);
    n += 4;
    put_be32(input + n, ts_f);
    n += 4;
    // A family other than AF_INET is read as IPv6.
    if (addr->sa.sa_family == AF_INET) {
        std::memcpy(input + n, &addr->sa4.sin_addr, 4);
        n += 4;
    } else {
        std::memcpy(input + n, &addr->sa6.sin6_addr, 16);
        n += 16;
    }
    std::memcpy(input + n,
                addr->sa.sa_family == AF_INET ? static_cast<const void*>(&addr->sa4.sin_port)
                                              : static_cast<const void*>(&addr->sa6.sin6_port),
                2);
    n += 2;
    // Closes the input with the same salt it began with, copied from its own start. At least 30
    // octets are already in place, so the source and target can't overlap.
    std::memcpy(input + n, input, salt_len);
    n += salt_len;

    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    const EVP_MD* md = EVP_get_digestbyname(OBJ_nid2sn(NID_md5));
    std::unique_ptr<EVP_MD_CTX, md_ctx_free> ctx(EVP_MD_CTX_new());
    if (md == nullptr || !ctx || !EVP_DigestInit_ex(ctx.get(), md, nullptr) ||
        !EVP_DigestUpdate(ctx.get(), input, n) || !EVP_DigestFinal_ex(ctx.get(), digest, &dlen) ||
        dlen < 4) {
        // No digest, no nonce that validates: every MRU request goes
        // unanswered rather than with a guessable check word.
        msyslog_limited(digest_limit, LOG_ERR, "nonce digest unavailable");
        return static_cast<uint32_t>(ntp_random());
    }
    // Only the first four digest octets are kept, which is what fits the eight hex digits at the
    // end of a nonce.
    return (uint32_t{digest[0]} << 24) | (uint32_t{digest[1]} << 16) | (uint32_t{digest[2]} << 8) |
           uint32_t{digest[3]};
}

// Writes 24 hex digits: seconds, fraction and check word, eight each. The buffer needs 25 octets,
// or the nonce is cut and won't validate. The time is when the request was received, so the
// nonce's life is counted from then.
void generate_nonce(const recvbuf* rbufp, char* nonce, std::size_t nonce_octets) {
    const uint32_t derived =
        derive_nonce(&rbufp->recv_srcadr, rbufp->recv_time.seconds, rbufp->recv_time.fraction);
    std::snprintf(nonce, nonce_octets, "%08x%08x%08x",
                  static_cast<unsigned>(rbufp->recv_time.seconds),
                  static_cast<unsigned>(rbufp->recv_time.fraction), static_cast<unsigned>(derived));
}

// Nothing is stored per client: the time stamp is taken from the nonce itself and the check word
// is worked out again with the address and port of the present request. A nonce used from another
// address or port therefore gives a different word.
bool validate_nonce(const char* pnonce, const recvbuf* rbufp) {
    unsigned ts_i = 0;
    unsigned ts_f = 0;
    unsigned supposed = 0;
    if (std::sscanf(pnonce, "%08x%08x%08x", &ts_i, &ts_f, &supposed) != 3) return false;
    const uint32_t derived = derive_nonce(&rbufp->recv_srcadr, ts_i, ts_f);
    if (supposed != derived) return false;
    lfp now{};
    get_systime(&now);
    // Unsigned: a time stamp from the future is as stale as an old one.
    const uint64_t nowv = (uint64_t{now.seconds} << 32) | now.fraction;
    const uint64_t then = (uint64_t{ts_i} << 32) | ts_f;
    // The shift leaves whole seconds: an age of 15.9 seconds gives 15 and passes, 16.0 fails. A
    // time stamp slightly ahead of now wraps to a huge difference and fails as well.
    return ((nowv - then) >> 32) < NONCE_TIMEOUT;
}

// ---- handlers ----

void req_nonce(recvbuf* rbufp, int /*restrict_mask*/) {
    char buf[64];
    generate_nonce(rbufp, buf, sizeof buf);
    ctl_putunqstr("nonce", buf, std::strlen(buf));
    ctl_flushpkt(0);
}

void read_mru_list(recvbuf* rbufp, int restrict_mask) {
    ctl_reply& r = ctl_cur();
    // Checked before the request is parsed, so a restricted client costs no digest. The rejection
    // is counted whether or not the log mask lets it be logged.
    if (restrict_mask & RES_NOMRULIST) {
        ctl_error(CERR_PERMISSION);
        if (ntp_syslogmask & NLOG_SYSINFO)
            msyslog_limited(mrulist_limit, LOG_NOTICE,
                            "mrulist from %s rejected due to nomrulist restriction",
                            socktoa(r.rmt_addr));
        ++sys_restricted;
        return;
    }
    mru_request q;
    parse_mru_params(q);
    // Returns without an answer, not even an error, so a sender that can't show a nonce issued to
    // its own address and port gets no reply from here.
    if (!q.have_nonce || !validate_nonce(q.nonce, rbufp)) return;

    // At least one bound is required. Without frags, limit must be from 1 to 256; with frags, up
    // to 128, limit may be left out or be larger than 256.
    if ((q.frags == 0 && !(q.limit >= 1 && q.limit <= MRU_MAX_LIMIT)) || q.frags > MRU_MAX_FRAGS) {
        ctl_error(CERR_BADVALUE);
        return;
    }
    // From here on both bounds are nonzero, so the row loop can test them without special cases.
    // Given frags alone, only the fragment count stops it; given limit alone, frags takes its
    // maximum.
    if (q.frags != 0 && q.limit == 0) q.limit = UINT32_MAX;
    if (q.limit != 0 && q.frags == 0) q.frags = MRU_MAX_FRAGS;

    mon_entry* mon = nullptr;
    // The client may offer several starting points because an entry heard from again no longer has
    // the time stamp it saw. They are tried in index order and the first that still matches is
    // used.
    for (int i = 0; i < q.priors && mon == nullptr; ++i)
        mon = find_prior(&q.addr[i], q.last[i]);
    // With none left to match there is no place to resume from; an error is sent rather than
    // starting over from the oldest entry.
    if (q.priors > 0 && mon == nullptr) {
        ctl_error(CERR_UNKNOWNVAR);
        return;
    }
    if (mon != nullptr) {
        // Tells the client which of its starting points was found, so it knows where the new rows
        // join the ones it holds.
        ctl_putts("last.older", &mon->last);
        const sockaddr_u older = mon_entry_addr(mon);
        put_unq("addr.older", sockporttoa(&older));
        // Rows start after the entry the client already has, except that a limit of 1 starts at
        // that entry itself.
        if (q.limit > 1) mon = newer_than(mon);
    } else {
        mon = oldest_entry();
    }

    lfp now{};
    // Read once, so the maxlstint filter judges each entry against the same time that is later
    // sent as "now".
    get_systime(&now);
    char nonce[128];
    // A fresh nonce goes with each list reply, so the client can send its next request without a
    // separate opcode 12 exchange.
    generate_nonce(rbufp, nonce, sizeof nonce);
    put_unq("nonce", nonce);

    uint32_t count = 0;
    const mon_entry* prior_mon = nullptr;
    // Stops adding rows once fragment number frags is being filled: with frags 4, a row begun in
    // fragment 3 may run over into 4, but no further row is started. The step to the newer entry
    // precedes the test, so a limit met exactly at the newest entry still leaves mon null.
    for (; mon != nullptr && r.res_frags < q.frags && count < q.limit; mon = newer_than(mon)) {
        // Skipped entries don't advance count, so they neither use up the limit nor leave gaps in
        // the row numbers.
        if (skip_entry(q, mon, now)) continue;
        send_mru_entry(mon, static_cast<int>(count));
        if (count == 0) send_random_tag_value(0);
        ++count;
        prior_mon = mon;
    }
    // The newest end reached: the client is told so by "now" and
    // "last.newest"; without them it asks for more.
    if (mon == nullptr) {
        // Noise for the last row; with a single row, row 0 already had its own in the loop.
        if (count > 1) send_random_tag_value(static_cast<int>(count) - 1);
        ctl_putts("now", &now);
        // Left out when no row was sent, whether the list was empty, the filters passed nothing or
        // the client already held the newest entry.
        if (prior_mon != nullptr) ctl_putts("last.newest", &prior_mon->last);
    }
    ctl_flushpkt(0);
}

// Compares the request's raw data instead of parsing items. The name must match exactly in length
// and case, and the length is tested first so that memcmp stays within the data. An empty request
// means "ifstats".
void read_ordlist(recvbuf* /*rbufp*/, int /*restrict_mask*/) {
    const ctl_request& rq = ctl_req();
    const auto len = static_cast<std::size_t>(rq.reqend - rq.reqpt);
    constexpr char ifstats_s[] = "ifstats";
    constexpr char addr_rst_s[] = "addr_restrictions";
    if (len == 0 || (len == sizeof ifstats_s - 1 && std::memcmp(rq.reqpt, ifstats_s, len) == 0)) {
        read_ifstats();
        return;
    }
    if (len == sizeof addr_rst_s - 1 && std::memcmp(rq.reqpt, addr_rst_s, len) == 0) {
        read_addr_restrictions();
        return;
    }
    ctl_error(CERR_UNKNOWNVAR);
}

void init_control_mru() {
    // Clears the set flag, so the next nonce draws a new salt and those handed out before no
    // longer match.
    salt = nonce_salt{};
}
