// The MRU list: retrieved piece by piece with a nonce from the daemon and
// the newest entries already held as resynchronisation points, entries
// found again through a 128-chain hash table, the answer size adapted to
// what gets through; then shown sorted as asked.
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "quor/control_message.h"
#include "quor/globals.h"
#include "quor/signals.h"
#include "quor/textconv.h"
#include "quorquery.h"

namespace quorquery {

// Fetches the daemon's MRU list over many requests and prints it as a table. collect_mru_list
// sends a nonce, a size limit, the filters and the newest entries already held; take_answer parses
// each reply into one pending entry at a time and add_mru links finished rows. Entries sit both in
// a ring ordered by time and in a hash table, and the two must change together. When the daemon no
// longer knows the entries sent, they are dropped and older ones are offered, until the list joins
// up or starts again. mrulist turns arguments into filters and a sort order before the retrieval
// and displays the result after it.
mru_program_state mrustate;

namespace {

constexpr std::size_t MRU_PARMS_MAX = 127; // characters of the parameter text
constexpr std::size_t NONCE_MAX = 127;
constexpr int MAX_FRAGS = 32;
constexpr int MAX_ROWS = 96;
constexpr int MIN_LIMIT = 2;
constexpr unsigned MAX_RESTARTS = 8;
// The number of requests one nonce may carry before a new one is fetched.
constexpr int NONCE_USES = 4;
constexpr int MAX_IDLE_ANSWERS = 16; // answers in a row that bring nothing
constexpr long PAUSE_NS = 5000;
constexpr int PROGRESS_SECONDS = 5;
constexpr time_t MAX_SILENCE_SECONDS = 60; // a daemon silent this long has gone

constexpr unsigned MRU_GOT_COUNT = 0x01;
constexpr unsigned MRU_GOT_LAST = 0x02;
constexpr unsigned MRU_GOT_FIRST = 0x04;
constexpr unsigned MRU_GOT_MV = 0x08;
constexpr unsigned MRU_GOT_RS = 0x10;
constexpr unsigned MRU_GOT_ADDR = 0x20;
// The six bits above together: a row is stored once all of its fields have been read, in whatever
// order they came.
constexpr unsigned MRU_GOT_ALL = 0x3f;

constexpr std::uint16_t RES_KOD = 0x400;
constexpr std::uint16_t RES_LIMITED = 0x20;

constexpr const char* mru_sort_keywords[] = {"lstint", "-lstint", "avgint", "-avgint",
                                             "addr",   "-addr",   "count",  "-count"};
// An index into the keyword table above; sort_entries and mru_display rely on the same numbering,
// so the table's order must not change alone.
constexpr int MRUSORT_R_DEF = 1; // "-lstint": oldest first

bool decode_time(const char* v, lfp* out) {
    // The tests run left to right, so an empty string stops at the first one and nothing is read
    // past its end.
    return v[0] == '0' && (v[1] == 'x' || v[1] == 'X') && hextolfp(v + 2, out) != 0;
}

bool same_addr_port(const sockaddr_u* a, const sockaddr_u* b) {
    if (!sockaddr_eq(a, b)) return false;
    return a->sa.sa_family == AF_INET6 ? a->sa6.sin6_port == b->sa6.sin6_port
                                       : a->sa4.sin_port == b->sa4.sin_port;
}

std::uint16_t port_of(const sockaddr_u* a) {
    return ntohs(a->sa.sa_family == AF_INET6 ? a->sa6.sin6_port : a->sa4.sin_port);
}

// The row field a name "tag.N" is for (N a decimal index), with N; none
// for any other name.
enum class row_field { none, addr, last, first, ct, mv, rs };

row_field split_row_tag(const char* name, long* index) {
    static constexpr struct {
        const char* tag;
        row_field field;
    } fields[] = {{"addr", row_field::addr}, {"last", row_field::last}, {"first", row_field::first},
                  {"ct", row_field::ct},     {"mv", row_field::mv},     {"rs", row_field::rs}};
    const char* dot = std::strchr(name, '.');
    // The longest tag, "first", has five characters, so a later dot cannot belong to a row item.
    if (dot == nullptr || dot - name > 5) return row_field::none;
    const char* digits = dot + 1;
    // Nine digits at most keep the index below 1000000000, which fits a 32-bit long without an
    // overflow check in the loop.
    if (*digits == '\0' || std::strlen(digits) > 9) return row_field::none;
    long v = 0;
    for (const char* p = digits; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return row_field::none;
        v = v * 10 + (*p - '0');
    }
    const std::size_t tl = std::size_t(dot - name);
    // Both length and characters must match: "last.12" gives the last field with index 12, while
    // "la.12" gives none.
    for (const auto& f : fields) {
        if (std::strlen(f.tag) == tl && std::memcmp(f.tag, name, tl) == 0) {
            *index = v;
            return f.field;
        }
    }
    return row_field::none;
}

double lfp_seconds_between(const lfp& later, const lfp& earlier) {
    // Subtracting in fixed point first keeps the fraction; two large times converted to double
    // before the subtraction would lose low bits.
    lfp d = later;
    lfp_sub(d, earlier);
    return lfp_to_double(d);
}

} // namespace

// ---- the retrieval's list and hash table ----

mru_retrieval::mru_retrieval() {
    // The head is a sentinel in a ring, so an empty list points at itself and linking needs no
    // null checks. recent_ is a spare entry outside the list that the parser fills.
    head_.mlink_newer = head_.mlink_older = &head_;
    recent_ = new mru_entry{};
}

mru_retrieval::~mru_retrieval() {
    for (mru_entry* e = head_.mlink_newer; e != &head_;) {
        // The next pointer is read before the entry is freed. The loop ends on the sentinel, which
        // is a member and is not deleted.
        mru_entry* next = e->mlink_newer;
        delete e;
        e = next;
    }
    delete recent_;
}

mru_entry* mru_retrieval::newest() const {
    // Seen from the sentinel the ring is closed: its older neighbour is the newest entry and its
    // newer neighbour the oldest.
    return head_.mlink_older == &head_ ? nullptr : head_.mlink_older;
}

mru_entry* mru_retrieval::oldest() const {
    return head_.mlink_newer == &head_ ? nullptr : head_.mlink_newer;
}

std::size_t mru_retrieval::bucket(std::uint16_t hash) {
    // The mask picks a chain correctly only while MRU_HASH_SIZE is a power of two: with 128
    // chains, hash 0x1234 goes to chain 0x34.
    return hash & (MRU_HASH_SIZE - 1);
}

void mru_retrieval::unlink(mru_entry* e) {
    e->mlink_older->mlink_newer = e->mlink_newer;
    e->mlink_newer->mlink_older = e->mlink_older;
    // The chain is found through the stored hash, so e->hash must not change while the entry is
    // linked.
    std::vector<mru_chain_slot>& chain = hash_table_[bucket(e->hash)];
    for (mru_chain_slot& slot : chain) {
        if (slot.entry == e) {
            slot = chain.back(); // the order within a chain does not matter
            chain.pop_back();
            return;
        }
    }
}

void mru_retrieval::link_newest(mru_entry* e) {
    // The entry goes between the previous newest and the sentinel; its own links are set before
    // head_.mlink_older, which is still needed to reach the old neighbour, is overwritten.
    e->mlink_older = head_.mlink_older;
    e->mlink_newer = &head_;
    head_.mlink_older->mlink_newer = e;
    head_.mlink_older = e;
    hash_table_[bucket(e->hash)].push_back({e->hash, e});
}

mru_entry* mru_retrieval::find(const sockaddr_u* addr, bool with_port) const {
    // A chain is an array of the entries' whole hashes beside them: a
    // lookup runs through contiguous memory and looks at an entry only when
    // its hash matches.
    const std::uint16_t h = sock_hash(addr);
    for (const mru_chain_slot& slot : hash_table_[bucket(h)]) {
        // Different hashes can share a chain, so the full 16-bit hash is compared first, and the
        // address after it because hashes can collide too.
        if (slot.hash != h) continue;
        const mru_entry* e = slot.entry;
        if (with_port ? same_addr_port(&e->addr, addr) : sockaddr_eq(&e->addr, addr))
            return slot.entry;
    }
    return nullptr;
}

std::size_t mru_retrieval::entry_bytes() const {
    // Chains count by capacity, not by used slots, since a vector keeps its memory when entries
    // are removed. The pending entry is not included.
    std::size_t n = std::size_t{mru_count} * sizeof(mru_entry);
    for (const std::vector<mru_chain_slot>& chain : hash_table_)
        n += chain.capacity() * sizeof(mru_chain_slot);
    return n;
}

bool mru_retrieval::add_mru() {
    mru_entry* add = recent_;
    // The port is left out of this search, so a client that returns from another port updates its
    // entry instead of gaining a second one.
    mru_entry* mon = find(&add->addr, false);
    if (mon != nullptr) {
        // The first-seen time of an address may stay or move later, but a new row with an earlier
        // one contradicts what is held. Nothing has been linked at this point, so the list stays
        // consistent on failure.
        if (lfp_gt_unsigned(mon->first, add->first)) {
            std::fprintf(stderr,
                         "add_mru duplicate %s new first ts %08x.%08x precedes prior %08x.%08x\n",
                         sockporttoa(&add->addr), add->first.seconds, add->first.fraction,
                         mon->first.seconds, mon->first.fraction);
            prog.exit_status = 1; // the daemon's list is inconsistent
            return false;
        }
        // The old entry leaves the ring and its chain before the new one enters, so the address
        // has one slot and the row moves to the newest end.
        unlink(mon);
        ++mru_dupes;
        if (debug > 1)
            std::fprintf(stderr, "(updated from %08x.%08x) ", mon->last.seconds,
                         mon->last.fraction);
    }
    link_newest(add);
    if (debug > 1)
        std::fprintf(stderr, "add_mru %08x.%08x c %d m %d v %d rest %x first %08x.%08x %s\n",
                     add->last.seconds, add->last.fraction, add->count, add->mode, add->ver,
                     add->rs, add->first.seconds, add->first.fraction, sockporttoa(&add->addr));
    if (mon != nullptr) {
        *mon = mru_entry{};
        // The replaced entry, wiped, becomes the next pending one. An update therefore allocates
        // nothing and leaves mru_count alone, while a new address needs a fresh entry and raises
        // the count.
        recent_ = mon;
    } else {
        recent_ = new mru_entry{};
        ++mru_count;
    }
    return true;
}

void mru_retrieval::toss_newest(int n) {
    for (int i = 0; i < n; ++i) {
        mru_entry* e = newest();
        // Asking for more than the list holds simply empties it.
        if (e == nullptr) return;
        if (debug)
            std::fprintf(stderr, "tossing prior entry %s to resync\n", sockporttoa(&e->addr));
        // The entry must be out of the ring and the hash table before it is freed, or both would
        // keep a dangling pointer.
        unlink(e);
        delete e;
        --mru_count;
    }
}

int mru_retrieval::append_priors(std::string& req, std::size_t maxlen) const {
    int i = 0;
    // The newest entry becomes number 0, so the daemon sees the best resynchronisation point first
    // and older ones as fallbacks.
    for (const mru_entry* e = newest(); e != nullptr;
         e = e->mlink_older == &head_ ? nullptr : e->mlink_older, ++i) {
        char piece[160];
        std::snprintf(piece, sizeof piece, ", addr.%d=%s, last.%d=0x%08x.%08x", i,
                      sockporttoa(&e->addr), i, e->last.seconds, e->last.fraction);
        // A piece is added only if at least one byte stays free: with maxlen 100 and 60 bytes
        // used, 39 more fit and 40 do not. Stopping at a whole piece avoids sending half an
        // address.
        if (maxlen - req.size() <= std::strlen(piece)) break;
        req += piece;
    }
    // The caller keeps this count, both to know that a confirmation is due and to toss exactly
    // these entries if the daemon knows none of them.
    return i;
}

mru_retrieval::answer mru_retrieval::take_answer(std::size_t len, const char* data,
                                                 int priors_sent) {
    // Row numbers restart at 0 in every answer. A row cut off at the end of an answer is not
    // carried over, because got starts at 0 again and all six fields must arrive anew.
    int ci = 0;
    unsigned got = 0;
    bool have_last_older = false;
    bool have_addr_older = false;
    bool complete = false;
    lfp last_older{};
    char* tag = nullptr;
    char* val = nullptr;
    while (nextvar(&len, &data, &tag, &val)) {
        if (debug > 1)
            std::fprintf(stderr, "nextvar gave: %s = %s\n", tag, val != nullptr ? val : "");
        if (val == nullptr) continue;
        // Row items ("addr.3") end in a digit, the markers do not.
        const std::size_t tl = std::strlen(tag);
        if (tl > 0 && tag[tl - 1] >= '0' && tag[tl - 1] <= '9') {
            got |= take_row_item(tag, val, ci);
            // Row ci is finished: it joins the list, and the parser then accepts items for the
            // next index only.
            if (got == MRU_GOT_ALL) {
                if (!add_mru()) return answer::failed;
                got = 0;
                ++ci;
            }
            continue;
        }
        if (std::strcmp(tag, "addr.older") == 0) {
            // The address is checked against the time, so the time has to come first in the
            // answer.
            if (!have_last_older) {
                std::fprintf(stderr, "addr.older %s before last.older\n", val);
                return answer::failed;
            }
            sockaddr_u addr{};
            if (!decode_addr(val, &addr)) {
                std::fprintf(stderr, "addr.older %s garbled\n", val);
                return answer::failed;
            }
            // The daemon names the entry it continues from. It must be one already held, this time
            // with the same port, or the new rows would not join the list.
            const mru_entry* mon = find(&addr, true);
            if (mon == nullptr) {
                std::fprintf(stderr, "addr.older %s not in hash table\n", val);
                return answer::failed;
            }
            // The same address with another time means the entry has changed since it was sent, so
            // it no longer marks the right place.
            if (!(mon->last == last_older)) {
                std::fprintf(stderr, "last.older %08x.%08x mismatches %08x.%08x expected.\n",
                             last_older.seconds, last_older.fraction, mon->last.seconds,
                             mon->last.fraction);
                return answer::failed;
            }
            have_addr_older = true;
        } else if (std::strcmp(tag, "last.older") == 0) {
            if (!decode_time(val, &last_older)) {
                std::fprintf(stderr, "last.older %s garbled\n", val);
                return answer::failed;
            }
            have_last_older = true;
        } else if (std::strcmp(tag, "last.newest") == 0) {
            // The end marker must not come in the middle of a row, since the unfinished entry
            // would be lost without notice.
            if (got != 0) {
                std::fprintf(stderr, "last.newest %s before complete row, got = 0x%x\n", val, got);
                return answer::failed;
            }
            if (!now_seen_) {
                std::fprintf(stderr, "last.newest %s before now=\n", val);
                return answer::failed;
            }
            const mru_entry* n = newest();
            lfp newest_last{};
            // The daemon's newest time must equal that of the newest entry held, which shows that
            // the end was reached. With an empty list there is nothing to compare.
            if (n != nullptr && (!decode_time(val, &newest_last) || !(newest_last == n->last))) {
                std::fprintf(stderr, "last.newest %s mismatches %08x.%08x", val, n->last.seconds,
                             n->last.fraction);
                return answer::failed;
            }
            complete = true;
        } else if (std::strcmp(tag, "nonce") == 0) {
            // A nonce that comes with an answer replaces the current one and starts its count
            // afresh, which saves a separate request; one that is too long is ignored.
            if (std::strlen(val) <= NONCE_MAX) {
                nonce = val;
                nonce_uses = 0;
            }
        } else if (std::strcmp(tag, "now") == 0) {
            // A valid now= also marks the list complete. A garbled one is skipped, and a
            // last.newest after it then fails for want of the time.
            if (decode_time(val, &now)) {
                now_seen_ = true;
                complete = true;
            }
        }
    }
    // The end of the list means little if the daemon never confirmed where it took up the entries
    // sent: rows could be missing in between.
    if (complete && priors_sent > 0 && !have_addr_older) {
        std::fprintf(stderr,
                     "MRU list marked complete, but the %d prior entries sent were never "
                     "confirmed by addr.older\n",
                     priors_sent);
        return answer::failed;
    }
    return complete ? answer::complete : answer::more;
}

// One item of row ci into the pending entry: the bit it fills, or 0 when
// it is not for this row or does not convert.
unsigned mru_retrieval::take_row_item(const char* tag, const char* val, int ci) {
    long index = -1;
    const row_field field = split_row_tag(tag, &index);
    // Items for another row number contribute no bit, so fields of two rows cannot mix in the
    // pending entry.
    if (field == row_field::none || index != ci) return 0;
    mru_entry* mru = recent_;
    switch (field) {
    case row_field::addr:
        if (!decode_addr(val, &mru->addr)) return 0;
        // The hash is computed as soon as the address is known; link_newest and unlink both depend
        // on it.
        mru->hash = sock_hash(&mru->addr);
        return MRU_GOT_ADDR;
    case row_field::last:
        if (!decode_time(val, &mru->last)) return 0;
        // Until the daemon sends its own time, the latest row time read stands in for it, so a
        // list cut short still has something to measure ages from.
        if (!now_seen_) now = mru->last; // ages of an interrupted retrieval
        return MRU_GOT_LAST;
    case row_field::first:
        return decode_time(val, &mru->first) ? MRU_GOT_FIRST : 0;
    case row_field::ct: {
        long ct = 0;
        // average_interval divides by the count, so 0 is refused; the upper bound keeps the
        // conversion to int exact.
        if (!atoint(val, &ct) || ct < 1 || ct > 0x7fffffff) return 0; // a count divides
        mru->count = int(ct);
        return MRU_GOT_COUNT;
    }
    case row_field::mv: {
        long mv = 0;
        if (!atoint(val, &mv) || mv < 0) return 0;
        // Two fields share the number: the low three bits are the mode and the next three the
        // version, so 36 gives mode 4 and version 4.
        mru->mode = static_cast<std::uint8_t>(mv & 0x7);
        mru->ver = static_cast<std::uint8_t>((mv >> 3) & 0x7);
        return MRU_GOT_MV;
    }
    case row_field::rs: {
        unsigned long rs = 0;
        // The value needs a 0x prefix and must fit 16 bits; otherwise the field stays unfilled and
        // the row is not completed.
        if (val[0] != '0' || (val[1] != 'x' && val[1] != 'X') || !hextoint(val + 2, &rs) ||
            rs > 0xffff)
            return 0;
        mru->rs = static_cast<std::uint16_t>(rs);
        return MRU_GOT_RS;
    }
    case row_field::none:
        break;
    }
    return 0;
}

// ---- the request loop ----

namespace {

volatile std::sig_atomic_t mrulist_interrupted = 0;

void mrulist_ctrl_c_hook() {
    mrulist_interrupted = 1;
    interrupt_pending = 1; // ends the wait for the answer
}

// Shows daemon text on standard error without letting it drive the
// terminal.
void show_text(const char* data, std::size_t len) {
    for (std::size_t i = 0; i < len; ++i) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        if (c >= 0x20 && c < 0x7f)
            std::putc(c, stderr);
        else
            makeascii(1, data + i, stderr);
    }
}

// Holds the Ctrl-C hook for the length of a retrieval. The flag is cleared before the hook goes
// in, so an interrupt from an earlier run does not end this one, and the destructor removes the
// hook on every way out.
struct hook_guard {
    hook_guard() {
        mrulist_interrupted = 0;
        set_ctrl_c_hook(mrulist_ctrl_c_hook);
    }
    ~hook_guard() {
        set_ctrl_c_hook(nullptr);
        restore_sigint();
    }
};

} // namespace

int fetch_nonce(std::string* nonce) {
    std::uint16_t rstatus = 0;
    std::size_t rsize = 0;
    const char* rdata = nullptr;
    if (doquery(CTL_OP_REQ_NONCE, 0, false, 0, nullptr, &rstatus, &rsize, &rdata) != 0) {
        std::fprintf(stderr, "nonce request failed\n");
        return 0;
    }
    // The size test comes first: it rejects an empty nonce and makes sure the six compared bytes
    // belong to this answer.
    if (rsize <= 6 || std::strncmp(rdata, "nonce=", 6) != 0) {
        std::fprintf(stderr, "unexpected nonce response format: ");
        show_text(rdata, rsize);
        std::fprintf(stderr, "\n");
        return 0;
    }
    std::string n(rdata + 6, rsize - 6);
    while (!n.empty() && (n.back() == '\r' || n.back() == '\n'))
        n.pop_back();
    // The caller's string is written only after this check, so a failed fetch leaves the previous
    // nonce in place.
    if (n.size() > NONCE_MAX) return 0;
    *nonce = n;
    return 1;
}

namespace {

// The retrieval is over the bounds a daemon's list can take: its message.
bool over_bounds(const mru_retrieval& r) {
    if (r.mru_count > mrustate.max_entries) {
        std::fprintf(stderr, "\rMRU retrieval stopped at %u entries, more than a daemon keeps.\n",
                     r.mru_count);
        return true;
    }
    // Entries and hash chains are counted together here, so a list may reach this bound before the
    // one on the number of entries.
    if (r.entry_bytes() > mrustate.max_entry_bytes) {
        std::fprintf(stderr, "\rMRU retrieval stopped at %u entries, %zu MB of memory.\n",
                     r.mru_count, r.entry_bytes() >> 20);
        return true;
    }
    return false;
}

// The list so far is shown, and the command fails.
mru_collected ended_early(const mru_retrieval& r) {
    std::fprintf(
        stderr, "Retrieved %u unique MRU entries and %u updates; displaying partial client list.\n",
        r.mru_count, r.mru_dupes);
    std::fflush(stderr);
    // Sets the failure status but returns partial, which mrulist still displays; only failed
    // suppresses the table.
    prog.exit_status = 1;
    return mru_collected::partial;
}

} // namespace

mru_collected collect_mru_list(mru_retrieval& r, const std::string& parms) {
    if (!fetch_nonce(&r.nonce)) return mru_collected::failed;
    hook_guard hook;
    std::fprintf(stderr, "Ctrl-C will stop MRU retrieval and display partial results.\n");
    std::fflush(stderr);
    time_t next_report = time(nullptr) + PROGRESS_SECONDS;

    // Two size limits are kept side by side: fragments per answer at first, and rows per answer
    // once the daemon has refused the first kind.
    int frags = MAX_FRAGS;
    bool use_frags = true;
    int limit = std::min(mrustate.mru_row_limit, MAX_ROWS);
    unsigned restarts = 0;
    int idle = 0;
    int priors_sent = 0;
    time_t heard = time(nullptr); // the daemon's last answer
    // parms begins with its own ", " and so follows the number directly, as in "nonce=abc,
    // frags=32, mincount=5".
    std::string req = "nonce=" + r.nonce + ", frags=" + std::to_string(frags) + parms;
    r.nonce_uses = 1;

    for (;;) {
        if (debug) std::fprintf(stderr, "READ_MRU parms: %s\n", req.c_str());
        std::uint16_t rstatus = 0;
        std::size_t rsize = 0;
        const char* rdata = nullptr;
        // New and updated entries are added up, so an answer that only refreshes known addresses
        // still counts as progress.
        const unsigned before = r.mru_count + r.mru_dupes;
        const int qres = doqueryex(CTL_OP_READ_MRU, 0, false, req.size(), req.c_str(), &rstatus,
                                   &rsize, &rdata, true);
        bool complete = false;
        // Any outcome but a timeout restarts the silence clock, including errors and incomplete
        // answers.
        if (qres != ERR_TIMEOUT) heard = time(nullptr);
        // This test comes first because an interrupt makes the query return -1, and the general
        // error branch would then discard the entries already collected.
        if (mrulist_interrupted) {
            // handled below, whatever the answer
        } else if (qres == CERR_UNKNOWNVAR && priors_sent > 0) {
            if (debug)
                std::fprintf(stderr, "no overlap between %d prior entries and server MRU list\n",
                             priors_sent);
            // The daemon knows none of the entries just sent, so they are dropped and the next
            // request offers the older ones behind them.
            r.toss_newest(priors_sent);
            // Restarts are counted only when tossing has emptied the list, since only then does
            // the retrieval begin again; the ninth such case gives up.
            if (r.newest() == nullptr) {
                if (++restarts > MAX_RESTARTS) {
                    std::fprintf(stderr, "Giving up after 8 restarts from the beginning.\n"
                                         "With high-traffic NTP servers, this can occur if the\n"
                                         "MRU list is limited to less than about 16 seconds' of\n"
                                         "entries.  See the 'mru' ntp.conf directive to adjust.\n");
                    return mru_collected::failed;
                }
                if (debug)
                    std::fprintf(stderr, "--->   Restarting from the beginning, retry #%u\n",
                                 restarts);
            }
        } else if (qres == CERR_UNKNOWNVAR) {
            std::fprintf(stderr, "CERR_UNKNOWNVAR from quord but no priors given.\n");
            return mru_collected::failed;
        } else if (qres == CERR_BADVALUE) {
            if (use_frags) {
                // The first refusal is blamed on the frags parameter, so the requests switch to a
                // row limit for the rest of this retrieval.
                use_frags = false;
                if (debug) std::fprintf(stderr, "Reverted to row limit from fragments limit.\n");
            } else {
                if (mrustate.mru_row_limit <= MIN_LIMIT) {
                    show_error_msg(qres, 0); // the daemon refuses even the smallest answer
                    return mru_collected::failed;
                }
                // This lowers the limit in the shared program state, so later mrulist commands
                // start from the smaller value too.
                --mrustate.mru_row_limit;
                limit = std::min(limit, mrustate.mru_row_limit);
                if (debug)
                    std::fprintf(stderr, "Row limit reduced to %d following CERR_BADVALUE.\n",
                                 limit);
            }
        } else if (qres == ERR_INCOMPLETE || qres == ERR_TIMEOUT) {
            // A reference to whichever limit is in use, so the halving below serves both: 32
            // fragments become 16, 8, 4 and then 2, and a failure at 2 ends the retrieval.
            int& v = use_frags ? frags : limit;
            const bool gone = qres == ERR_TIMEOUT && time(nullptr) - heard >= MAX_SILENCE_SECONDS;
            if (v <= MIN_LIMIT || gone) {
                show_error_msg(qres, 0); // nothing gets through even at the smallest size
                return ended_early(r);
            }
            v = std::max(MIN_LIMIT, v / 2);
            if (debug)
                std::fprintf(stderr,
                             use_frags ? "Frag limit reduced to %d following incomplete response.\n"
                                       : "Row limit reduced to %d following incomplete response.\n",
                             v);
        } else if (qres != 0) {
            if (qres > 0) show_error_msg(qres, 0);
            return mru_collected::failed;
        } else {
            // In raw mode the answers are printed here as they come, which is why mrulist skips
            // the table afterwards.
            if (outstate.rawmode) printvars(rsize, rdata, rstatus, TYPE_SYS, true, stdout);
            const mru_retrieval::answer a = r.take_answer(rsize, rdata, priors_sent);
            if (a == mru_retrieval::answer::failed) return mru_collected::failed;
            complete = a == mru_retrieval::answer::complete;
            // The bounds apply only while more is to come; a list that has just been completed is
            // shown whatever its size.
            if (!complete && over_bounds(r)) return ended_early(r);
            // One answer with entries resets the count, so it takes 16 fruitless answers in
            // succession to stop.
            idle = r.mru_count + r.mru_dupes == before ? idle + 1 : 0;
            if (!complete && idle >= MAX_IDLE_ANSWERS) {
                std::fprintf(
                    stderr, "MRU retrieval makes no progress: %d answers without entries.\n", idle);
                return ended_early(r);
            }
        }

        if (mrulist_interrupted) {
            std::printf(
                "mrulist retrieval interrupted by operator.\nDisplaying partial client list.\n");
            std::fflush(stdout);
        }
        if (complete || mrulist_interrupted) {
            std::fprintf(stderr, "\rRetrieved %u unique MRU entries and %u updates.\n", r.mru_count,
                         r.mru_dupes);
            std::fflush(stderr);
            // An interrupted retrieval also returns whole, so it is displayed without setting the
            // failure status.
            return mru_collected::whole;
        }
        if (time(nullptr) >= next_report) {
            next_report += PROGRESS_SECONDS;
            std::fprintf(stderr, "\r%u (%u updates) ", r.mru_count, r.mru_dupes);
            std::fflush(stderr);
        }
        const timespec pause{0, PAUSE_NS};
        nanosleep(&pause, nullptr);

        // Growth is much slower than the halving: fragments rise by 1, rows by 1 or by a
        // thirty-second if that is more. A limit of 20 becomes 21 and one of 64 becomes 66, up to
        // 96 or the program's row limit.
        if (qres == 0) {
            if (use_frags)
                frags = std::min(MAX_FRAGS, frags + 1);
            else
                limit = std::min(
                    {MAX_ROWS, mrustate.mru_row_limit, std::max(limit + 1, limit * 33 / 32)});
        }

        req = "nonce=" + r.nonce + (use_frags ? ", frags=" : ", limit=") +
              std::to_string(use_frags ? frags : limit) + parms;
        // The request built above still carries the old nonce; the fetched one serves the request
        // after it. The fetch also reuses the buffer rdata points to, so the answer must be fully
        // taken by now.
        if (++r.nonce_uses >= NONCE_USES) {
            if (!fetch_nonce(&r.nonce)) return mru_collected::failed;
            r.nonce_uses = 0;
        }
        // The entries go last and fill whatever room remains, so the nonce, the limit and the
        // filters are never crowded out.
        priors_sent = r.append_priors(req, CTL_MAX_DATA_LEN);
    }
}

// ---- the display ----

namespace {

// The average interval as the avgint column shows it before rounding, so
// the sorted column is in order.
double average_interval(const mru_entry* e) {
    // take_row_item guarantees a count of at least 1. First and last 100 s apart with a count of 4
    // give 25 s.
    return lfp_seconds_between(e->last, e->first) / e->count;
}

bool cmp_avgint(const mru_entry* a, const mru_entry* b) {
    const double ia = average_interval(a);
    const double ib = average_interval(b);
    // The unrounded values are compared, so 4.6 and 5.4, both displayed as 5, still come out in
    // order.
    if (ia != ib) return ia < ib;
    return lfp_gt_unsigned(a->last, b->last); // the later last time first
}

int addr_order(const mru_entry* a, const mru_entry* b) {
    const int fa = a->addr.sa.sa_family;
    const int fb = b->addr.sa.sa_family;
    // IPv4 sorts before IPv6, and any other families by their number.
    if (fa != fb) return fa == AF_INET ? -1 : fb == AF_INET ? 1 : fa - fb;
    if (fa == AF_INET)
        return std::memcmp(&a->addr.sa4.sin_addr, &b->addr.sa4.sin_addr,
                           sizeof a->addr.sa4.sin_addr);
    return std::memcmp(&a->addr.sa6.sin6_addr, &b->addr.sa6.sin6_addr,
                       sizeof a->addr.sa6.sin6_addr);
}

// A number right-aligned in width columns (wider when it needs more).
char* put_number(char* p, long v, int width, int base = 10) {
    // 24 characters hold any 64-bit value in base 10 or 16 with its sign. No NUL is written; the
    // returned pointer marks the end.
    char digits[24];
    const std::to_chars_result r = std::to_chars(digits, digits + sizeof digits, v, base);
    const int n = int(r.ptr - digits);
    for (int i = n; i < width; ++i)
        *p++ = ' ';
    std::memcpy(p, digits, std::size_t(n));
    return p + n;
}

// One row as "%6d %6d %4hx %c %d %d %6d %5hu %s\n" would print it, without
// the cost of a format per row: the table may hold 100,000 of them.
void print_row(FILE* fp, int lstint, int avgint, const mru_entry* e, char flag) {
    // The columns built here need at most 52 characters with 32-bit ints. The host name is written
    // separately, so its length does not matter to this buffer.
    char line[128];
    char* p = line;
    p = put_number(p, lstint, 6);
    *p++ = ' ';
    p = put_number(p, avgint, 6);
    *p++ = ' ';
    p = put_number(p, e->rs, 4, 16);
    *p++ = ' ';
    *p++ = flag;
    *p++ = ' ';
    p = put_number(p, e->mode, 1);
    *p++ = ' ';
    p = put_number(p, e->ver, 1);
    *p++ = ' ';
    p = put_number(p, e->count, 6);
    *p++ = ' ';
    p = put_number(p, port_of(&e->addr), 5);
    *p++ = ' ';
    std::fwrite(line, 1, std::size_t(p - line), fp);
    std::fputs(nntohost(&e->addr), fp);
    std::putc('\n', fp);
}

void sort_entries(std::vector<const mru_entry*>& v, int order) {
    // The stable sort leaves ties in list order, which is newest first for the orders sorted here.
    // The descending cases swap the arguments instead of negating the result, since a comparison
    // must be false for equal entries.
    const auto by = [&](auto less) { std::stable_sort(v.begin(), v.end(), less); };
    switch (order) {
    case 2:
        by(cmp_avgint);
        break;
    case 3:
        by([](const mru_entry* a, const mru_entry* b) { return cmp_avgint(b, a); });
        break;
    case 4:
        by([](const mru_entry* a, const mru_entry* b) { return addr_order(a, b) < 0; });
        break;
    case 5:
        by([](const mru_entry* a, const mru_entry* b) { return addr_order(b, a) < 0; });
        break;
    case 6:
        by([](const mru_entry* a, const mru_entry* b) { return a->count < b->count; });
        break;
    case 7:
        by([](const mru_entry* a, const mru_entry* b) { return b->count < a->count; });
        break;
    default:
        break; // list order
    }
}

} // namespace

void mru_display(const mru_retrieval& r, int order, FILE* fp) {
    std::vector<const mru_entry*> sorted;
    sorted.reserve(r.mru_count);
    // The two time orders need no sort: walking the ring from one end or the other already yields
    // them.
    if (order == MRUSORT_R_DEF) {
        for (const mru_entry* e = r.oldest(); e != nullptr; e = r.newer(e))
            sorted.push_back(e);
    } else {
        for (const mru_entry* e = r.newest(); e != nullptr; e = r.older(e))
            sorted.push_back(e);
    }
    // A walk that disagrees with the counter means the ring and the bookkeeping have drifted
    // apart, and no table is printed.
    if (sorted.size() != r.mru_count) {
        std::fprintf(stderr, "mru_count %u should match MRU list depth %ld.\n", r.mru_count,
                     long(sorted.size()));
        return;
    }
    sort_entries(sorted, order);
    std::fprintf(fp, "lstint avgint rstr r m v  count rport remote address\n");
    std::fprintf(
        fp, "==============================================================================\n");
    for (const mru_entry* e : sorted) {
        // Adding 0.5 before the cut to int rounds to the nearest second: 12.4 shows as 12 and 12.6
        // as 13.
        const int lstint = int(lfp_seconds_between(r.now, e->last) + 0.5);
        const int avgint = int(average_interval(e) + 0.5);
        // Both bits can be set, as in 0x420; the K mark then takes precedence over L.
        const char flag = (e->rs & RES_KOD) ? 'K' : (e->rs & RES_LIMITED) ? 'L' : '.';
        print_row(fp, lstint, avgint, e, flag);
        if (prog.showhostnames) std::fflush(fp);
    }
    std::fflush(fp);
    if (debug) std::fprintf(stderr, "--- completed, freeing sorted[] pointers\n");
}

void mrulist(parsed_cmd* pcmd, FILE* fp) {
    static const char* const parm_prefixes[] = {
        "resall=", "resany=", "mincount=", "laddr=", "maxlstint="};
    std::string parms;
    int order = 0;
    // The extra length includes the ", " separator, so the finished text stays within 127
    // characters.
    const auto fits = [&](std::size_t more) { return parms.size() + more <= MRU_PARMS_MAX; };
    for (int i = 0; i < pcmd->nargs; ++i) {
        const std::string& arg = pcmd->argval[i].string;
        bool taken = false;
        for (const char* pre : parm_prefixes) {
            if (arg.compare(0, std::strlen(pre), pre) == 0) {
                // A filter that does not fit is left out whole and reported below like an unknown
                // one, so no cut-off filter reaches the daemon.
                if (fits(2 + arg.size())) {
                    parms += ", " + arg;
                    taken = true;
                }
                break;
            }
        }
        if (!taken && arg.compare(0, 5, "sort=") == 0) {
            // The position in the table is the order number: "sort=-count" gives 7. An unknown
            // keyword leaves the order as it was, without a message.
            for (int k = 0; k < int(sizeof mru_sort_keywords / sizeof *mru_sort_keywords); ++k)
                if (arg.compare(5, std::string::npos, mru_sort_keywords[k]) == 0) order = k;
            taken = true;
        } else if (!taken && (arg == "limited" || arg == "kod")) {
            char piece[32];
            // Shorthand for a resany filter: "limited" becomes ", resany=0x20" and "kod" becomes
            // ", resany=0x400".
            std::snprintf(piece, sizeof piece, ", resany=0x%x",
                          arg == "kod" ? RES_KOD : RES_LIMITED);
            if (fits(std::strlen(piece))) {
                parms += piece;
                taken = true;
            }
        }
        if (!taken)
            std::fprintf(stderr, "ignoring unrecognized mrulist parameter: %s\n", arg.c_str());
    }

    mru_retrieval r;
    // Whole and partial lists are both displayed. The entries belong to r and are freed by its
    // destructor on either way out.
    if (collect_mru_list(r, parms) == mru_collected::failed) return;
    if (!outstate.rawmode) mru_display(r, order, fp);
    if (debug) std::fprintf(stderr, "... freeing MRU entries\n");
    if (debug) std::fprintf(stderr, "... freeing hash_table[]\n");
}

} // namespace quorquery
