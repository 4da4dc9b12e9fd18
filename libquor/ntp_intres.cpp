// Asynchronous name resolution over the blocking worker: queueing and
// completing lookups in the parent, serving them in the child, retries with
// a growing interval, and the address-list copies.
#include "quor/ntp_intres.h"

#include <arpa/inet.h>
#include <resolv.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "isc/assertions.h"
#include "quor/emalloc.h"
#include "quor/globals.h"
#include "quor/msyslog.h"
#include "quor/ntp_worker.h"
#include "quor/textconv.h"

// The index into this table travels in each request as dns_idx and picks the child's matching
// context. A null entry is free for reuse.
dnschild_ctx** dnschild_contexts = nullptr;
size_t dnschild_contexts_alloc = 0;

// Lookups go through these three pointers, so they can be replaced; init_intres puts the library
// functions back.
int (*intres_getaddrinfo_fn)(const char*, const char*, const struct addrinfo*,
                             struct addrinfo**) = getaddrinfo;
void (*intres_freeaddrinfo_fn)(struct addrinfo*) = freeaddrinfo;
int (*intres_getnameinfo_fn)(const struct sockaddr*, socklen_t, char*, socklen_t, char*, socklen_t,
                             int) = getnameinfo;

namespace {

constexpr size_t kContextsStep = 20;
// Seconds. Name lookups start from this value, and a lookup whose retry is above it counts as
// already retried, so the success paths compare against it.
constexpr uint32_t kInitialRetry = 2;
constexpr uint32_t kMaxRetry = 64;
// Seconds that must pass in one worker context before reload_resolver calls res_init again.
constexpr time_t kResInitInterval = 60;
// Marks "none" in persistent_ctx_idx. As the highest uint32_t it lies beyond any table index in
// use.
constexpr uint32_t kNoContext = 0xffffffffu;

// Set by should_retry_dns on the first EAI_AGAIN and cleared by init_intres. From then on a "no
// such name" answer is taken as final.
bool eai_again_seen = false;
// The one context shared by all lookups when worker_per_query is off. It is reserved at the first
// lookup and kept until init_intres.
uint32_t persistent_ctx_idx = kNoContext;

// Child-side state of one resolver context.
struct dnsworker_ctx {
    blocking_child* c;
    time_t ignore_scheduled_before; // requests queued earlier do not sleep
    // Zero until the context serves its first request; reload_resolver uses that to tell a first
    // call from a later one.
    time_t next_res_init;
};
// Indexed by the parent's dns_idx, grown and filled on demand by get_worker_context.
dnsworker_ctx** dnsworker_contexts = nullptr;
size_t dnsworker_contexts_alloc = 0;

// Every lookup queued and not completed yet is on this list, so that
// init_intres can drop those a reset of the worker left waiting.
struct outstanding_lookup {
    outstanding_lookup* newer = nullptr;
    outstanding_lookup* older = nullptr;
    outstanding_lookup();
    // Neighbours hold the address of this object, so a copy would carry links that nobody points
    // back to.
    outstanding_lookup(const outstanding_lookup&) = delete;
    outstanding_lookup& operator=(const outstanding_lookup&) = delete;
    // Virtual because init_intres deletes through this base, and gai_pending has strings to
    // destroy.
    virtual ~outstanding_lookup();
};
outstanding_lookup* newest_lookup = nullptr;

// Links the object in as the new head, so creating a pending record is enough to have it tracked.
outstanding_lookup::outstanding_lookup() : older(newest_lookup) {
    if (older != nullptr) older->newer = this;
    newest_lookup = this;
}

// Unlinks from any position: with a newer neighbour that one takes over the older link, otherwise
// this was the head and newest_lookup moves back. Deleting a record is therefore all a completion
// has to do.
outstanding_lookup::~outstanding_lookup() {
    if (older != nullptr) older->newer = newer;
    if (newer != nullptr)
        newer->older = older;
    else
        newest_lookup = older;
}

// Parent's record of an address lookup, from queueing to completion.
struct gai_pending : outstanding_lookup {
    std::string node;
    std::string service;
    // Keeps a null service apart from an empty one, as std::string cannot hold that difference.
    bool has_service;
    struct addrinfo hints;
    // Seconds to wait before the next try, doubled by schedule_retry. Zero means a failure is
    // reported at once.
    uint32_t retry;
    uint32_t dns_idx;
    // When this try was queued. The child compares it with ignore_scheduled_before to decide
    // whether the sleep still applies.
    time_t scheduled;
    // The child does not start this try before this time, unless its sleep is waived or
    // interrupted.
    time_t earliest;
    gai_sometime_callback callback;
    void* context;
};

struct gni_pending : outstanding_lookup {
    sockaddr_u socku;
    // Buffer sizes in octets, terminator included; the child cuts longer texts down to them.
    uint32_t hostoctets;
    uint32_t servoctets;
    int flags;
    uint32_t retry;
    uint32_t dns_idx;
    time_t scheduled;
    time_t earliest;
    gni_sometime_callback callback;
    void* context;
};

// Reads fields one by one from a span; any read past the end marks it bad.
class field_reader {
  public:
    explicit field_reader(std::span<const uint8_t> data) : data_(data) {}
    template <typename T> T get() {
        // A failed read gives zero and leaves pos_ where it was. Callers can so read a whole
        // record and test bad() once at the end, before they use the values.
        T v{};
        if (pos_ + sizeof v > data_.size()) {
            bad_ = true;
            return v;
        }
        // Copied rather than cast, since a field in the span need not be aligned for its type.
        std::memcpy(&v, data_.data() + pos_, sizeof v);
        pos_ += sizeof v;
        return v;
    }
    std::span<const uint8_t> bytes(size_t n) {
        // The length is compared with what remains instead of being added to pos_, so a huge n
        // from the message cannot wrap around and pass.
        if (n > data_.size() - std::min(pos_, data_.size()) || pos_ > data_.size()) {
            bad_ = true;
            return {};
        }
        auto s = data_.subspan(pos_, n);
        pos_ += n;
        return s;
    }
    // Skipping past the end also marks the reader bad, just like a read.
    void skip(size_t n) { bytes(n); }
    size_t pos() const { return pos_; }
    bool bad() const { return bad_; }

  private:
    std::span<const uint8_t> data_;
    size_t pos_ = 0;
    bool bad_ = false;
};

// Appends fields to a fixed buffer; every write is checked against its end.
class field_writer {
  public:
    explicit field_writer(std::span<uint8_t> out) : out_(out) {}
    template <typename T> void put(const T& v) { put_bytes(&v, sizeof v); }
    void put_bytes(const void* p, size_t n) {
        // The subtraction cannot wrap, because this same check keeps pos_ at or below the size. An
        // overrun stops the program rather than returning an error, as callers compute the size
        // beforehand.
        INSIST(n <= out_.size() - pos_);
        // With n zero the source may be null, which memcpy does not allow even for no octets.
        if (n != 0) std::memcpy(out_.data() + pos_, p, n);
        pos_ += n;
    }
    size_t pos() const { return pos_; }

  private:
    std::span<uint8_t> out_;
    size_t pos_ = 0;
};

// A text of `size` octets (terminator included) whose terminator is its last
// octet; size 0 is "no text".
bool is_text(std::span<const uint8_t> t) {
    // An earlier zero octet is not rejected; C string functions then just see a shorter text,
    // still inside the span.
    return !t.empty() && t.back() == 0;
}

// --- Parent: contexts and scheduling ------------------------------------

uint32_t reserve_dnschild_ctx() {
    if (!worker_per_query && persistent_ctx_idx != kNoContext) return persistent_ctx_idx;
    size_t idx = 0;
    // Takes the lowest free slot, so released indexes are used again and the table stays small.
    while (idx < dnschild_contexts_alloc && dnschild_contexts[idx] != nullptr)
        ++idx;
    if (idx == dnschild_contexts_alloc) {
        const size_t prior = dnschild_contexts_alloc;
        // The prior size is passed along with the zeroing flag because new slots have to read as
        // null: the scan above takes null for free. A full table of 20 grows to 40 and idx 20 is
        // then used.
        dnschild_contexts = static_cast<dnschild_ctx**>(
            ereallocz(dnschild_contexts, (prior + kContextsStep) * sizeof(dnschild_ctx*),
                      prior * sizeof(dnschild_ctx*), true));
        dnschild_contexts_alloc = prior + kContextsStep;
    }
    // Zeroed memory means next_dns_timeslot starts at 0, so a new context delays nothing.
    dnschild_contexts[idx] = static_cast<dnschild_ctx*>(emalloc_zero(sizeof(dnschild_ctx)));
    if (!worker_per_query) persistent_ctx_idx = static_cast<uint32_t>(idx);
    return static_cast<uint32_t>(idx);
}

void release_dnschild_ctx(uint32_t idx) {
    // The persistent context outlives single lookups, so its time slot carries over to the next
    // one. With worker_per_query set, persistent_ctx_idx stays at kNoContext and the slot is
    // really freed.
    if (idx == persistent_ctx_idx || idx >= dnschild_contexts_alloc) return;
    std::free(dnschild_contexts[idx]);
    dnschild_contexts[idx] = nullptr;
}

// Earliest start: the later of `from` and the context's slot, which takes
// that value.
time_t take_timeslot(uint32_t idx, time_t from) {
    dnschild_ctx* ctx = dnschild_contexts[idx];
    // With a slot at 130, a lookup asking for 100 gets 130, and one asking for 140 gets 140 and
    // moves the slot there. The slot does not go backwards here; reset_timeslot_after_retry is
    // what pulls it back.
    const time_t earliest = std::max(from, ctx->next_dns_timeslot);
    ctx->next_dns_timeslot = earliest;
    return earliest;
}

uint32_t next_retry(uint32_t retry) {
    // From 2 the waits run 4, 8, 16, 32, 64 and then stay at 64.
    return std::min(retry * 2, kMaxRetry);
}

// A new lookup (Pending is gai_pending or gni_pending): its context, its
// time slot from now, and its request to the worker. On failure nothing is
// left behind and errno is EFAULT.
template <typename Pending>
int queue_new_lookup(Pending* p, int (*queue)(const Pending*), const char* failed) {
    // The context must exist before take_timeslot, which dereferences its table entry.
    p->dns_idx = reserve_dnschild_ctx();
    const time_t now = (*worker_time_fn)();
    p->scheduled = now;
    p->earliest = take_timeslot(p->dns_idx, now);
    if (queue(p) != 0) {
        msyslog(LOG_ERR, "%s", failed);
        release_dnschild_ctx(p->dns_idx);
        // The record is owned here until queue succeeds; afterwards the completion function
        // deletes it. On this path the callback does not run, so the caller learns of the failure
        // from the return value alone.
        delete p;
        // Set last, because logging and freeing may change errno.
        errno = EFAULT;
        return -1;
    }
    return 0;
}

// The next try of a failed lookup: `retry` seconds from now at the
// earliest, and a longer wait after that.
template <typename Pending> void schedule_retry(Pending* p) {
    const time_t now = (*worker_time_fn)();
    p->scheduled = now;
    // The wait uses the current retry and doubles it afterwards. A first failure at 100 with retry
    // 2 gives earliest 102 and leaves 4 for the next one. The new value must be stored before
    // queueing, since the request carries it.
    p->earliest = take_timeslot(p->dns_idx, now + p->retry);
    p->retry = next_retry(p->retry);
}

// A lookup that succeeded after retries frees its context's time slot.
void reset_timeslot_after_retry(uint32_t dns_idx) {
    // Failed tries push the slot into the future. If it stands at 164 and the answer comes at 130,
    // the next lookup on this context may start at 130 instead of waiting for 164.
    dnschild_contexts[dns_idx]->next_dns_timeslot = (*worker_time_fn)();
    if (debug >= 1)
        mprintf("DNS success after retry, %u next_dns_timeslot reset (%s)\n", dns_idx,
                humantime(dnschild_contexts[dns_idx]->next_dns_timeslot));
}

const char* family_suffix(int family) {
    switch (family) {
    case AF_INET:
        return " (A)";
    case AF_INET6:
        return " (AAAA)";
    default:
        return "";
    }
}

// --- Parent: address lookups ---------------------------------------------

void getaddrinfo_sometime_complete(blocking_work_req rtype, void* context, size_t respsize,
                                   void* presp);

int queue_gai(const gai_pending* p) {
    const size_t nodesize = p->node.size() + 1;
    // Zero tells the child that there is no service; an empty service still counts 1 for its
    // terminator.
    const size_t servsize = p->has_service ? p->service.size() + 1 : 0;
    const size_t octets = sizeof(gai_req) + nodesize + servsize;
    // Checked before anything is built. A node name too long for one request makes the lookup fail
    // here, and the caller treats it like any other queueing failure.
    if (octets + sizeof(blocking_header) >= BLOCKING_REQ_LIMIT) return -1;
    std::vector<uint8_t> buf(octets);
    field_writer w(buf);
    // The order and widths from here on are a contract with parse_gai_req, which reads them back
    // one by one. Change both together.
    w.put(static_cast<uint32_t>(octets));
    w.put(p->dns_idx);
    // Times travel as 64 bits whatever the width of time_t.
    w.put(static_cast<int64_t>(p->scheduled));
    w.put(static_cast<int64_t>(p->earliest));
    w.put(static_cast<int32_t>(p->hints.ai_flags));
    w.put(static_cast<int32_t>(p->hints.ai_family));
    w.put(static_cast<int32_t>(p->hints.ai_socktype));
    w.put(static_cast<int32_t>(p->hints.ai_protocol));
    w.put(p->retry);
    w.put(static_cast<uint32_t>(nodesize));
    w.put(static_cast<uint32_t>(servsize));
    // Filler that completes the fixed part; the INSIST below needs the writes to add up to
    // sizeof(gai_req).
    w.put(uint32_t{0});
    w.put_bytes(p->node.c_str(), nodesize);
    if (servsize != 0) w.put_bytes(p->service.c_str(), servsize);
    INSIST(w.pos() == octets);
    // The record's address goes along as the context and comes back to the completion function, so
    // the record must stay alive until then.
    return queue_blocking_request(BLOCKING_GETADDRINFO, buf.data(), buf.size(),
                                  getaddrinfo_sometime_complete, const_cast<gai_pending*>(p));
}

void log_first_retry(const gai_pending* p, int rescode, int res_errno) {
    // Logs one line per lookup instead of one per try: retry has left its initial value by the
    // second failure. For this the call has to come before schedule_retry doubles it.
    if (p->retry != kInitialRetry || !(ntp_syslogmask & NLOG_SYSINFO)) return;
    const char* suffix = family_suffix(p->hints.ai_family);
    if (rescode == EAI_SYSTEM) {
        // The %m in the format prints errno, and the resolver's errno arrived as a plain number in
        // the answer.
        errno = res_errno;
        msyslog(LOG_INFO, "retrying DNS %s%s: EAI_SYSTEM %d: %m", p->node.c_str(), suffix,
                res_errno);
    } else {
        msyslog(LOG_INFO, "retrying DNS %s%s: %s (%d)", p->node.c_str(), suffix,
                gai_strerror(rescode), rescode);
    }
}

// Step 2: true when the lookup went out again.
bool retry_gai(gai_pending* p, int rescode, int res_errno) {
    // A lookup without retries does not reach should_retry_dns, so its EAI_AGAIN does not set
    // eai_again_seen either.
    if (p->retry == 0 || !should_retry_dns(rescode, res_errno)) return false;
    log_first_retry(p, rescode, res_errno);
    schedule_retry(p);
    // After true the record belongs to the queued request again and the caller must not touch it.
    // After false the caller reports the original error.
    if (queue_gai(p) == 0) return true;
    msyslog(LOG_ERR, "unable to retry hostname %s", p->node.c_str());
    return false;
}

// The answer's list rebuilt as platform records; names point into the
// answer itself.
struct gai_list {
    std::vector<struct addrinfo> ai;
    std::vector<sockaddr_u> addr;
};

void rebuild_list(std::span<uint8_t> resp, gai_list* out) {
    field_reader r(resp);
    // Jumps over the leading fields, which the completion function has already read.
    r.skip(offsetof(gai_resp, ai_count));
    const uint32_t count = r.get<uint32_t>();
    const uint32_t canon_octets = r.get<uint32_t>();
    // Both vectors get their full size before any address is taken. Growing them later would move
    // the elements and break the ai_addr and ai_next pointers set below.
    out->ai.assign(count, addrinfo{});
    out->addr.assign(count, sockaddr_u{});
    // The names are the tail of the answer, so their start is found by counting back from its end.
    char* canon_start = reinterpret_cast<char*>(resp.data()) + resp.size() - canon_octets;
    std::vector<uint32_t> canon_pos(count);
    for (uint32_t i = 0; i < count; ++i) {
        struct addrinfo& ai = out->ai[i];
        ai.ai_flags = r.get<int32_t>();
        ai.ai_family = r.get<int32_t>();
        ai.ai_socktype = r.get<int32_t>();
        ai.ai_protocol = r.get<int32_t>();
        ai.ai_addrlen = r.get<uint32_t>();
        canon_pos[i] = r.get<uint32_t>();
    }
    for (uint32_t i = 0; i < count; ++i) {
        // Slots have a fixed width and are consumed whole, though just ai_addrlen octets of each
        // are meaningful.
        const auto slot = r.bytes(GAI_ADDR_SLOT);
        std::memcpy(&out->addr[i], slot.data(), out->ai[i].ai_addrlen);
        out->ai[i].ai_addr = &out->addr[i].sa;
        // Positions count from 1 so that 0 can mean "no name". If the first name is "a.b", it has
        // position 1 and the next one, after its terminator, position 5.
        out->ai[i].ai_canonname = canon_pos[i] != 0 ? canon_start + canon_pos[i] - 1 : nullptr;
        out->ai[i].ai_next = i + 1 < count ? &out->ai[i + 1] : nullptr;
    }
    // Records, slots and names must fill the answer exactly; a remainder would mean that the two
    // sides disagree on the layout.
    ENSURE(!r.bad() && r.pos() + canon_octets == resp.size());
}

void getaddrinfo_sometime_complete(blocking_work_req rtype, void* context, size_t respsize,
                                   void* presp) {
    REQUIRE(BLOCKING_GETADDRINFO == rtype);
    auto* p = static_cast<gai_pending*>(context);
    int rescode = EAI_SYSTEM;
    // These two defaults stand when presp is null. They make a lost answer look like a system
    // error, which should_retry_dns lets be tried again.
    int res_errno = ECHILD; // the answer was lost with its child
    std::span<uint8_t> resp;
    if (presp != nullptr) {
        resp = std::span<uint8_t>(static_cast<uint8_t*>(presp), respsize);
        field_reader r(resp);
        // The field order is rescode, retry, errno here but rescode, errno, retry in the name
        // answer, so the two readers are not interchangeable.
        REQUIRE(respsize == r.get<uint32_t>());
        rescode = r.get<int32_t>();
        // The retry echoed by the child is passed over; the parent goes by its own record.
        r.get<uint32_t>();
        res_errno = r.get<int32_t>();
    }
    if (rescode != 0 && retry_gai(p, rescode, res_errno)) return;
    // p->retry above the initial value means at least one doubling for a lookup that began there.
    if (rescode == 0 && p->retry > kInitialRetry) reset_timeslot_after_retry(p->dns_idx);
    // The list handed to the callback lives on this stack frame and its names in the answer
    // buffer. A callback that wants to keep addresses has to copy them, as copy_addrinfo_list_impl
    // does. On failure the list stays empty and the callback gets null.
    gai_list list;
    if (rescode == 0) rebuild_list(resp, &list);
    (*p->callback)(rescode, res_errno, p->context, p->node.c_str(),
                   p->has_service ? p->service.c_str() : nullptr, &p->hints,
                   list.ai.empty() ? nullptr : list.ai.data());
    // Released after the callback, which still reads the record's node, service and hints.
    release_dnschild_ctx(p->dns_idx);
    delete p;
}

// --- Parent: name lookups ------------------------------------------------

void getnameinfo_sometime_complete(blocking_work_req rtype, void* context, size_t respsize,
                                   void* presp);

int queue_gni(const gni_pending* p) {
    std::vector<uint8_t> buf(sizeof(gni_req));
    field_writer w(buf);
    // A name request has no variable part, so its size is constant and needs no limit check.
    w.put(static_cast<uint32_t>(sizeof(gni_req)));
    w.put(p->dns_idx);
    w.put(static_cast<int64_t>(p->scheduled));
    w.put(static_cast<int64_t>(p->earliest));
    w.put(p->retry);
    w.put(p->hostoctets);
    w.put(p->servoctets);
    w.put(static_cast<int32_t>(p->flags));
    // The whole slot is sent whatever the family; the child works out the real length with
    // sockaddr_len.
    w.put_bytes(&p->socku, GAI_ADDR_SLOT);
    w.put(uint32_t{0});
    INSIST(w.pos() == sizeof(gni_req));
    return queue_blocking_request(BLOCKING_GETNAMEINFO, buf.data(), buf.size(),
                                  getnameinfo_sometime_complete, const_cast<gni_pending*>(p));
}

bool retry_gni(gni_pending* p, int rescode, int res_errno) {
    if (p->retry == 0) return false;
    schedule_retry(p);
    if (!should_retry_dns(rescode, res_errno)) return false;
    if (queue_gni(p) == 0) return true;
    msyslog(LOG_ERR, "unable to retry reverse lookup of %s", socktoa(&p->socku));
    return false;
}

void getnameinfo_sometime_complete(blocking_work_req rtype, void* context, size_t respsize,
                                   void* presp) {
    REQUIRE(BLOCKING_GETNAMEINFO == rtype);
    auto* p = static_cast<gni_pending*>(context);
    int rescode = EAI_SYSTEM;
    int res_errno = ECHILD;
    uint32_t hostoctets = 0;
    uint32_t servoctets = 0;
    const char* texts = nullptr;
    if (presp != nullptr) {
        field_reader r(std::span<const uint8_t>(static_cast<uint8_t*>(presp), respsize));
        REQUIRE(respsize == r.get<uint32_t>());
        rescode = r.get<int32_t>();
        res_errno = r.get<int32_t>();
        r.get<uint32_t>();
        hostoctets = r.get<uint32_t>();
        servoctets = r.get<uint32_t>();
        // The two texts follow the fixed part back to back, host first.
        texts = static_cast<const char*>(presp) + sizeof(gni_resp);
    }
    const uint32_t retry_before = p->retry;
    if (rescode != 0 && retry_gni(p, rescode, res_errno)) return;
    if (rescode == 0 && retry_before > kInitialRetry) reset_timeslot_after_retry(p->dns_idx);
    const char* host = hostoctets != 0 ? texts : nullptr;
    // hostoctets includes the host's terminator, so adding it lands on the first octet of the
    // service. For "ntp1" it is 5.
    const char* serv = hostoctets != 0 && servoctets != 0 ? texts + hostoctets : nullptr;
    (*p->callback)(rescode, res_errno, &p->socku, p->flags, host, serv, p->context);
    release_dnschild_ctx(p->dns_idx);
    delete p;
}

// --- Child: contexts, sleeping, resolver reloads -------------------------

dnsworker_ctx* get_worker_context(blocking_child* c, uint32_t idx) {
    if (idx >= dnsworker_contexts_alloc) {
        const size_t prior = dnsworker_contexts_alloc;
        // Rounds up to a full step that contains idx: 19 gives 20, 20 gives 40, 45 gives 60.
        // Indexes can arrive in any order, so growing by a single step might not reach idx.
        const size_t want = (idx / kContextsStep + 1) * kContextsStep;
        dnsworker_contexts = static_cast<dnsworker_ctx**>(
            ereallocz(dnsworker_contexts, want * sizeof(dnsworker_ctx*),
                      prior * sizeof(dnsworker_ctx*), true));
        dnsworker_contexts_alloc = want;
    }
    if (dnsworker_contexts[idx] == nullptr) {
        dnsworker_contexts[idx] = static_cast<dnsworker_ctx*>(emalloc_zero(sizeof(dnsworker_ctx)));
        // The other fields start at zero: no sleep is waived yet and no res_init has been timed.
        dnsworker_contexts[idx]->c = c;
    }
    return dnsworker_contexts[idx];
}

void reload_resolver(dnsworker_ctx* wc) {
    const time_t now = (*worker_time_fn)();
    if (now < wc->next_res_init) return;
    // The first call just starts the interval, as a fresh resolver reads its configuration by
    // itself. Later calls reread it at most once a minute, so a long-running child notices changed
    // name servers.
    if (wc->next_res_init != 0) res_init();
    wc->next_res_init = now + kResInitInterval;
}

void scheduled_sleep(dnsworker_ctx* wc, time_t scheduled, time_t earliest) {
    // The comparison is strict, so a request queued in the very second of the mark still sleeps.
    if (scheduled < wc->ignore_scheduled_before) {
        if (debug >= 1)
            mprintf("ignoring sleep until %s scheduled at %s (before %s)\n", humantime(earliest),
                    humantime(scheduled), humantime(wc->ignore_scheduled_before));
        return;
    }
    const time_t now = (*worker_time_fn)();
    if (now >= earliest) return;
    if (debug >= 1)
        mprintf("sleep until %s scheduled at %s (>= %s)\n", humantime(earliest),
                humantime(scheduled), humantime(wc->ignore_scheduled_before));
    // A zero return means the full time passed. With earliest 108 and now 103 the child asks for 5
    // seconds.
    if (worker_sleep(wc->c, earliest - now) == 0) return;
    const time_t woke = (*worker_time_fn)();
    // An interruption voids the waits of all requests this context queued before now, not just
    // this one. Otherwise the child would wake and go straight back to sleep for the next waiting
    // request.
    wc->ignore_scheduled_before = woke;
    // The resolver is reloaded right below, so the interval restarts and reload_resolver does not
    // do it a second time in this request.
    wc->next_res_init = woke + kResInitInterval;
    res_init();
    if (debug >= 1)
        mprintf("sleep interrupted by daemon, ignoring sleeps scheduled before now (%s)\n",
                humantime(woke));
}

// --- Child: address lookups ----------------------------------------------

struct gai_request_view {
    uint32_t dns_idx;
    time_t scheduled;
    time_t earliest;
    struct addrinfo hints;
    uint32_t retry;
    // Both texts point into the request payload and are valid as long as it is.
    const char* node;
    const char* service;
};

// Reads the fields in the order queue_gai writes them and rejects a request whose stated sizes do
// not add up to the payload exactly. The view may be half filled when it returns false.
bool parse_gai_req(std::span<const uint8_t> payload, gai_request_view* v) {
    field_reader r(payload);
    const uint32_t octets = r.get<uint32_t>();
    v->dns_idx = r.get<uint32_t>();
    v->scheduled = static_cast<time_t>(r.get<int64_t>());
    v->earliest = static_cast<time_t>(r.get<int64_t>());
    v->hints = addrinfo{};
    v->hints.ai_flags = r.get<int32_t>();
    v->hints.ai_family = r.get<int32_t>();
    v->hints.ai_socktype = r.get<int32_t>();
    v->hints.ai_protocol = r.get<int32_t>();
    v->retry = r.get<uint32_t>();
    const uint32_t nodesize = r.get<uint32_t>();
    const uint32_t servsize = r.get<uint32_t>();
    r.get<uint32_t>();
    const auto node = r.bytes(nodesize);
    const auto serv = r.bytes(servsize);
    // The bound on dns_idx limits how far get_worker_context can grow its table for one request.
    if (r.bad() || octets != payload.size() || r.pos() != payload.size() || !is_text(node) ||
        (servsize != 0 && !is_text(serv)) || v->dns_idx >= 1024 * 1024)
        return false;
    v->node = reinterpret_cast<const char*>(node.data());
    v->service = servsize != 0 ? reinterpret_cast<const char*>(serv.data()) : nullptr;
    return true;
}

// The addresses that fit one answer, in order; a longer list is cut.
std::vector<const struct addrinfo*> addresses_that_fit(const struct addrinfo* res,
                                                       size_t* canon_octets) {
    std::vector<const struct addrinfo*> fit;
    size_t total = sizeof(blocking_header) + sizeof(gai_resp);
    *canon_octets = 0;
    for (const struct addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        // Each address has to fit the union it is rebuilt into on the parent's side.
        INSIST(ai->ai_addrlen <= sizeof(sockaddr_u));
        const size_t name = ai->ai_canonname != nullptr ? std::strlen(ai->ai_canonname) + 1 : 0;
        const size_t need = sizeof(gai_ai_rec) + GAI_ADDR_SLOT + name;
        // The header counts too, and reaching the limit exactly already stops the list. The first
        // address that does not fit ends it, even if a later, shorter one would, so the resolver's
        // order of preference is kept.
        if (total + need >= BLOCKING_RESP_LIMIT) {
            msyslog(LOG_NOTICE, "blocking_getaddrinfo: answer cut to the first %zu addresses",
                    fit.size());
            break;
        }
        total += need;
        *canon_octets += name;
        fit.push_back(ai);
    }
    return fit;
}

int send_gai_answer(blocking_child* c, const blocking_header* hreq, int rescode, int res_errno,
                    uint32_t retry, const struct addrinfo* res) {
    size_t canon_octets = 0;
    std::vector<const struct addrinfo*> fit;
    if (rescode == 0) {
        fit = addresses_that_fit(res, &canon_octets);
        // Success without a single address would leave the callback nothing to use, so it is
        // turned into an error. This also covers a null list from the resolver.
        if (fit.empty()) rescode = EAI_OVERFLOW;
    }
    // On failure fit is empty and canon_octets is 0, so the answer is the fixed part alone.
    const size_t octets =
        sizeof(gai_resp) + fit.size() * (sizeof(gai_ai_rec) + GAI_ADDR_SLOT) + canon_octets;
    const size_t resp_octets = sizeof(blocking_header) + octets;
    auto* resp = static_cast<uint8_t*>(emalloc_zero(resp_octets));
    field_writer w(std::span<uint8_t>(resp, resp_octets));
    // Room for the header in front of the answer, left zero here; hreq goes along to
    // queue_blocking_response below.
    w.put(blocking_header{});
    // Counts the answer without the header, because the receiving side compares it with the size
    // of the payload.
    w.put(static_cast<uint32_t>(octets));
    w.put(static_cast<int32_t>(rescode));
    w.put(retry);
    w.put(static_cast<int32_t>(rescode == EAI_SYSTEM ? res_errno : 0));
    w.put(static_cast<uint32_t>(fit.size()));
    w.put(static_cast<uint32_t>(canon_octets));
    // Advances exactly as the names are written further down: same order, terminators included,
    // entries without a name skipped. The three loops must stay in step.
    uint32_t canon_pos = 0;
    for (const struct addrinfo* ai : fit) {
        w.put(static_cast<int32_t>(ai->ai_flags));
        w.put(static_cast<int32_t>(ai->ai_family));
        w.put(static_cast<int32_t>(ai->ai_socktype));
        w.put(static_cast<int32_t>(ai->ai_protocol));
        w.put(static_cast<uint32_t>(ai->ai_addrlen));
        w.put(ai->ai_canonname != nullptr ? canon_pos + 1 : uint32_t{0});
        if (ai->ai_canonname != nullptr)
            canon_pos += static_cast<uint32_t>(std::strlen(ai->ai_canonname) + 1);
    }
    for (const struct addrinfo* ai : fit) {
        // The zeroed slot keeps the octets beyond a short address at zero, where stack contents
        // would otherwise travel along.
        uint8_t slot[GAI_ADDR_SLOT] = {};
        std::memcpy(slot, ai->ai_addr, ai->ai_addrlen);
        w.put(slot);
    }
    for (const struct addrinfo* ai : fit)
        if (ai->ai_canonname != nullptr)
            w.put_bytes(ai->ai_canonname, std::strlen(ai->ai_canonname) + 1);
    INSIST(w.pos() == resp_octets);
    // The block is handed over with this call and not freed here.
    return queue_blocking_response(c, reinterpret_cast<blocking_header*>(resp), resp_octets, hreq);
}

// --- Child: name lookups -------------------------------------------------

struct gni_request_view {
    uint32_t dns_idx;
    time_t scheduled;
    time_t earliest;
    uint32_t retry;
    uint32_t hostoctets;
    uint32_t servoctets;
    int flags;
    sockaddr_u socku;
};

// Mirrors queue_gni field by field. The texts' sizes are limits for the answer, so unlike in
// parse_gai_req no text follows them.
bool parse_gni_req(std::span<const uint8_t> payload, gni_request_view* v) {
    field_reader r(payload);
    const uint32_t octets = r.get<uint32_t>();
    v->dns_idx = r.get<uint32_t>();
    v->scheduled = static_cast<time_t>(r.get<int64_t>());
    v->earliest = static_cast<time_t>(r.get<int64_t>());
    v->retry = r.get<uint32_t>();
    v->hostoctets = r.get<uint32_t>();
    v->servoctets = r.get<uint32_t>();
    v->flags = r.get<int32_t>();
    const auto addr = r.bytes(GAI_ADDR_SLOT);
    r.get<uint32_t>();
    if (r.bad() || octets != payload.size() || r.pos() != payload.size() ||
        v->dns_idx >= 1024 * 1024)
        return false;
    std::memcpy(&v->socku, addr.data(), GAI_ADDR_SLOT);
    return true;
}

// One zeroed block: the records, an address slot per record, the names.
struct addrinfo* copy_addrinfo_common(const struct addrinfo* src, bool first_only) {
    // The first pass measures and the second copies; both have to stop at the same record.
    size_t count = 0;
    size_t names = 0;
    for (const struct addrinfo* ai = src; ai != nullptr; ai = ai->ai_next) {
        REQUIRE(ai->ai_addrlen <= sizeof(sockaddr_u));
        ++count;
        if (ai->ai_canonname != nullptr) names += std::strlen(ai->ai_canonname) + 1;
        if (first_only) break;
    }
    // A null source gives null, not an empty block.
    if (count == 0) return nullptr;
    const size_t octets = count * (sizeof(struct addrinfo) + sizeof(sockaddr_u)) + names;
    auto* block = static_cast<uint8_t*>(emalloc_zero(octets));
    auto* dst = reinterpret_cast<struct addrinfo*>(block);
    // Records come first and slots next, with the names last because characters need no alignment.
    // For two records the slots start at 2 * sizeof(struct addrinfo).
    auto* slots = reinterpret_cast<sockaddr_u*>(block + count * sizeof(struct addrinfo));
    char* text = reinterpret_cast<char*>(slots + count);
    const struct addrinfo* ai = src;
    for (size_t i = 0; i < count; ++i, ai = ai->ai_next) {
        // Copies every member including the pointers, so the pointers to the address, name and
        // next record are replaced below. A null name stays null from this copy.
        dst[i] = *ai;
        if (ai->ai_addr != nullptr) std::memcpy(&slots[i], ai->ai_addr, ai->ai_addrlen);
        dst[i].ai_addr = ai->ai_addr != nullptr ? &slots[i].sa : nullptr;
        if (ai->ai_canonname != nullptr) {
            const size_t n = std::strlen(ai->ai_canonname) + 1;
            std::memcpy(text, ai->ai_canonname, n);
            dst[i].ai_canonname = text;
            text += n;
        }
        // Set from the count, not the source, so a first-only copy ends after its record even when
        // the source goes on.
        dst[i].ai_next = i + 1 < count ? &dst[i + 1] : nullptr;
    }
    ENSURE(text == reinterpret_cast<char*>(block) + octets);
    // This is the start of the block, so one free releases records, addresses and names together.
    return dst;
}

} // namespace

// --- Public ------------------------------------------------------------------

bool should_retry_dns(int rescode, int res_errno) {
    // Unlisted codes keep this value and are final.
    bool again = false;
    switch (rescode) {
    case EAI_AGAIN:
        // Besides answering, the call leaves this mark, which changes how later "no such name"
        // results are judged, also those of other lookups.
        eai_again_seen = true;
        again = true;
        break;
    case EAI_FAIL:
        again = true;
        break;
    case EAI_NONAME:
#if defined(EAI_NODATA) && EAI_NODATA != EAI_NONAME
    case EAI_NODATA:
#endif
        // Before any EAI_AGAIN has been seen, "no such name" may come from a resolver that reports
        // temporary trouble this way, so it is retried. Once EAI_AGAIN has shown up, the resolver
        // is known to tell the two apart.
        again = !eai_again_seen;
        break;
    case EAI_SYSTEM:
        again = true;
        if (debug >= 1)
            mprintf("intres: EAI_SYSTEM errno %d (%s) means try again, right?\n", res_errno,
                    std::strerror(res_errno));
        break;
    default:
        break;
    }
    if (debug >= 2)
        mprintf("intres: resolver returned: %s (%d), %sretrying\n", gai_strerror(rescode), rescode,
                again ? "" : "not ");
    return again;
}

int getaddrinfo_sometime(const char* node, const char* service, const struct addrinfo* hints,
                         int retry, gai_sometime_callback callback, void* context) {
    REQUIRE(0 != node);
    if (hints != nullptr) {
        // The request carries just the four integer hints, so the pointer members and the length
        // have to be empty, as getaddrinfo itself asks.
        REQUIRE(0 == hints->ai_addrlen);
        REQUIRE(0 == hints->ai_addr);
        REQUIRE(0 == hints->ai_canonname);
        REQUIRE(0 == hints->ai_next);
    }
    // The braces zero the hints, which is what a null hints argument leaves in the request.
    auto* p = new gai_pending{};
    // Copied, so the caller's strings may go away as soon as this returns.
    p->node = node;
    p->has_service = service != nullptr;
    if (service != nullptr) p->service = service;
    if (hints != nullptr) {
        p->hints.ai_flags = hints->ai_flags;
        p->hints.ai_family = hints->ai_family;
        p->hints.ai_socktype = hints->ai_socktype;
        p->hints.ai_protocol = hints->ai_protocol;
    }
    // A zero or negative retry asks for a single try.
    p->retry = retry > 0 ? static_cast<uint32_t>(retry) : 0;
    p->callback = callback;
    p->context = context;
    return queue_new_lookup(p, queue_gai, "unable to queue getaddrinfo request");
}

int getnameinfo_sometime(sockaddr_u* psau, size_t hostoctets, size_t servoctets, int flags,
                         gni_sometime_callback callback, void* context) {
    REQUIRE(hostoctets);
    // The child holds requests to the same limit. The service size may be zero, which leaves the
    // service out of the answer.
    REQUIRE(hostoctets + servoctets < 1024);
    auto* p = new gni_pending{};
    p->socku = *psau;
    p->hostoctets = static_cast<uint32_t>(hostoctets);
    p->servoctets = static_cast<uint32_t>(servoctets);
    p->flags = flags;
    // Name lookups have no retry argument; they all start with this wait.
    p->retry = kInitialRetry;
    p->callback = callback;
    p->context = context;
    return queue_new_lookup(p, queue_gni, "unable to queue getnameinfo request");
}

int blocking_getaddrinfo(blocking_child* c, const blocking_header* hreq,
                         std::span<const uint8_t> payload) {
    gai_request_view v{};
    if (!parse_gai_req(payload, &v)) {
        msyslog(LOG_ERR, "blocking_getaddrinfo: malformed request");
        return -1;
    }
    dnsworker_ctx* wc = get_worker_context(c, v.dns_idx);
    // The sleep comes before the reload, so the lookup runs with a resolver configuration that is
    // current after the wait.
    scheduled_sleep(wc, v.scheduled, v.earliest);
    reload_resolver(wc);
    if (debug >= 2) {
        mprintf("blocking_getaddrinfo given node %s serv %s fam %d flags %x\n", v.node,
                v.service != nullptr ? v.service : "(null)", v.hints.ai_family,
                static_cast<unsigned>(v.hints.ai_flags));
        std::fflush(stdout);
    }
    struct addrinfo* res = nullptr;
    const int rescode = (*intres_getaddrinfo_fn)(v.node, v.service, &v.hints, &res);
    // Read at once, before the logging and clock calls below can overwrite errno; it has a meaning
    // just for EAI_SYSTEM.
    const int res_errno = rescode == EAI_SYSTEM ? errno : 0;
    if (rescode == 0 && v.retry > kInitialRetry) {
        // The name service answers again, so requests queued earlier need not sit out their waits.
        // This matches what reset_timeslot_after_retry does for new lookups in the parent.
        wc->ignore_scheduled_before = (*worker_time_fn)();
        if (debug >= 1)
            mprintf("DNS success after retry, ignoring sleeps scheduled before now (%s)\n",
                    humantime(wc->ignore_scheduled_before));
    }
    // The answer copies addresses and names out of res, so res is freed after it. A failed lookup
    // is still sent as an answer; a nonzero return means that none went out.
    const int rc = send_gai_answer(c, hreq, rescode, res_errno, v.retry, res);
    if (res != nullptr) (*intres_freeaddrinfo_fn)(res);
    if (rc != 0) msyslog(LOG_ERR, "blocking_getaddrinfo can not queue response");
    return rc;
}

int blocking_getnameinfo(blocking_child* c, const blocking_header* hreq,
                         std::span<const uint8_t> payload) {
    gni_request_view v{};
    if (!parse_gni_req(payload, &v)) {
        msyslog(LOG_ERR, "blocking_getnameinfo: malformed request");
        return -1;
    }
    const size_t octets = size_t{v.hostoctets} + v.servoctets;
    // Bounds the two buffers below and the size of the answer.
    REQUIRE(octets < 1024);
    dnsworker_ctx* wc = get_worker_context(c, v.dns_idx);
    scheduled_sleep(wc, v.scheduled, v.earliest);
    reload_resolver(wc);
    if (debug >= 2)
        mprintf("blocking_getnameinfo given addr %s flags 0x%x hostlen %lu servlen %lu\n",
                socktoa(&v.socku), static_cast<unsigned>(v.flags),
                static_cast<unsigned long>(v.hostoctets), static_cast<unsigned long>(v.servoctets));
    // One octet more than the resolver is told about, so even a text that fills its whole size is
    // followed by a zero.
    std::vector<char> host(v.hostoctets + 1, '\0');
    std::vector<char> serv(v.servoctets + 1, '\0');
    const socklen_t salen = sockaddr_len(&v.socku);
    const int rescode =
        (*intres_getnameinfo_fn)(&v.socku.sa, salen, host.data(), v.hostoctets,
                                 v.servoctets != 0 ? serv.data() : nullptr, v.servoctets, v.flags);
    const int res_errno = rescode == EAI_SYSTEM ? errno : 0;
    uint32_t hostlen = 0;
    uint32_t servlen = 0;
    if (rescode == 0) {
        hostlen = static_cast<uint32_t>(strnlen(host.data(), v.hostoctets) + 1);
        servlen =
            v.servoctets != 0 ? static_cast<uint32_t>(strnlen(serv.data(), v.servoctets) + 1) : 0;
        // With hostoctets 5, "ntp1" measures 4 + 1 = 5 and is kept whole. A text without
        // terminator in those 5 octets measures 6, is held to 5, and loses its last character to
        // the zero written below.
        hostlen = std::min(hostlen, v.hostoctets);
        servlen = std::min(servlen, v.servoctets);
        // Relies on a host size of at least 1, which getnameinfo_sometime requires.
        host[hostlen - 1] = '\0';
        if (servlen != 0) serv[servlen - 1] = '\0';
        if (v.retry > kInitialRetry) {
            wc->ignore_scheduled_before = (*worker_time_fn)();
            if (debug >= 1)
                mprintf("DNS success after retrying, ignoring sleeps scheduled before now (%s)\n",
                        humantime(wc->ignore_scheduled_before));
        }
    }
    // After a failure both lengths are still 0, so no text is sent, as gni_resp_is_sound demands.
    const size_t resp_octets = sizeof(blocking_header) + sizeof(gni_resp) + hostlen + servlen;
    auto* resp = static_cast<uint8_t*>(emalloc_zero(resp_octets));
    field_writer w(std::span<uint8_t>(resp, resp_octets));
    w.put(blocking_header{});
    w.put(static_cast<uint32_t>(resp_octets - sizeof(blocking_header)));
    w.put(static_cast<int32_t>(rescode));
    w.put(static_cast<int32_t>(res_errno));
    w.put(v.retry);
    w.put(hostlen);
    w.put(servlen);
    w.put_bytes(host.data(), hostlen);
    w.put_bytes(serv.data(), servlen);
    INSIST(w.pos() == resp_octets);
    const int rc =
        queue_blocking_response(c, reinterpret_cast<blocking_header*>(resp), resp_octets, hreq);
    if (rc != 0) msyslog(LOG_ERR, "blocking_getnameinfo unable to queue response");
    return rc;
}

// The answer states its own counts and sizes, so the request is not needed to judge it.
bool gai_resp_is_sound(std::span<const uint8_t> /*req*/, std::span<const uint8_t> resp) {
    field_reader r(resp);
    const uint32_t octets = r.get<uint32_t>();
    const int32_t retcode = r.get<int32_t>();
    r.get<uint32_t>();
    r.get<int32_t>();
    const uint32_t count = r.get<uint32_t>();
    const uint32_t canon_octets = r.get<uint32_t>();
    constexpr size_t per_addr = sizeof(gai_ai_rec) + GAI_ADDR_SLOT;
    // Dividing first bounds count by the octets present, so the product in the size test below
    // cannot overflow.
    if (r.bad() || octets != resp.size() || count > resp.size() / per_addr ||
        (retcode != 0 && count != 0) ||
        sizeof(gai_resp) + count * per_addr + canon_octets != resp.size())
        return false;
    const auto text = resp.subspan(resp.size() - canon_octets);
    // A zero as the last octet of the names is enough to end every name that starts inside them.
    if (canon_octets != 0 && !is_text(text)) return false;
    for (uint32_t i = 0; i < count; ++i) {
        r.skip(sizeof(int32_t) * 4);
        const uint32_t addrlen = r.get<uint32_t>();
        const uint32_t pos = r.get<uint32_t>();
        // A position may equal canon_octets, since positions count from 1; that is the last octet.
        // The address length is held to the slot it is copied from.
        if (addrlen > GAI_ADDR_SLOT || (pos != 0 && pos > canon_octets)) return false;
    }
    return !r.bad();
}

bool gni_resp_is_sound(std::span<const uint8_t> req, std::span<const uint8_t> resp) {
    gni_request_view v{};
    // The request is parsed again for its two size limits, which the answer must not exceed.
    if (!parse_gni_req(req, &v)) return false;
    field_reader r(resp);
    const uint32_t octets = r.get<uint32_t>();
    const int32_t retcode = r.get<int32_t>();
    r.get<int32_t>();
    r.get<uint32_t>();
    const uint32_t hostlen = r.get<uint32_t>();
    const uint32_t servlen = r.get<uint32_t>();
    // Failures must carry no text, and the lengths have to account for the whole answer.
    if (r.bad() || octets != resp.size() || hostlen > v.hostoctets || servlen > v.servoctets ||
        (retcode != 0 && (hostlen | servlen) != 0) ||
        sizeof(gni_resp) + size_t{hostlen} + servlen != resp.size())
        return false;
    const auto host = r.bytes(hostlen);
    const auto serv = r.bytes(servlen);
    return !r.bad() && (hostlen == 0 || is_text(host)) && (servlen == 0 || is_text(serv));
}

struct addrinfo* copy_addrinfo_impl(const struct addrinfo* src) {
    return copy_addrinfo_common(src, true);
}

struct addrinfo* copy_addrinfo_list_impl(const struct addrinfo* src) {
    return copy_addrinfo_common(src, false);
}

void init_intres() {
    // The destructor moves newest_lookup back by one, which is what ends this loop. The callbacks
    // of these lookups are not called.
    while (newest_lookup != nullptr) // their requests went with the worker's reset
        delete newest_lookup;
    for (size_t i = 0; i < dnschild_contexts_alloc; ++i)
        std::free(dnschild_contexts[i]);
    std::free(dnschild_contexts);
    dnschild_contexts = nullptr;
    dnschild_contexts_alloc = 0;
    // The table this index pointed into is gone, so the next lookup has to reserve a context
    // afresh.
    persistent_ctx_idx = kNoContext;
    eai_again_seen = false;
    intres_getaddrinfo_fn = getaddrinfo;
    intres_freeaddrinfo_fn = freeaddrinfo;
    intres_getnameinfo_fn = getnameinfo;
}
