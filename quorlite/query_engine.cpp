// The query engine: sockets, lookups, the transmit queue, reception and
// the time-outs, all run from the event loop.
#include "query_engine.h"

#include <event2/event.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "client_keys.h"
#include "isc/assertions.h"
#include "kod_db.h"
#include "output.h"
#include "quor/clock_iface.h"
#include "quor/fixed_point.h"
#include "quor/globals.h"
#include "quor/lib_strbuf.h"
#include "quor/msyslog.h"
#include "quor/ntp_intres.h"
#include "quor/ntp_packet.h"
#include "quor/textconv.h"
#include "quor/utilities.h"
#include "quorlite_main.h"

// Runs the client's queries from the event loop. handle_lookup starts a name lookup,
// quorlite_name_resolved makes records of its addresses, and queue_xmt sorts them into xmt_q for
// xmt_timer_cb to send. sock_cb matches a datagram to its record and passes it to process_pkt and
// handle_pkt, while timeout_queries gives up on silent servers. Two counters track open lookups
// and queries; check_exit_conditions ends the loop when both are zero, or earlier once a time is
// derived. open_sockets must run before lookups complete, because queue entries copy the socket
// number.
int sock4 = -1;
int sock6 = -1;
event* ev_sock4 = nullptr;
event* ev_sock6 = nullptr;
// Serves both as the idle time after which a socket event reports a time-out and as the spacing of
// time-out checks during steady traffic.
const timeval wakeup_tv = {0, 888888};
// Owns the lookup contexts. The resolver callback and the sent_pkt records keep plain pointers to
// them, so they stay until init_query_engine.
std::vector<std::unique_ptr<dns_ctx>> dns_ctxs;
// Index 0 is IPv4 and 1 is IPv6, as fam_index gives it. A record stays listed after its answer or
// time-out, so late replies and duplicate addresses are still recognized.
std::forward_list<std::unique_ptr<sent_pkt>> fam_listheads[2];
// Sorted by send second, earliest first; the entries point to records owned by fam_listheads.
std::list<xmt_ctx> xmt_q;
int n_pending_dns = 0;
int n_pending_ntp = 0;
// Set together with the request to leave the loop; callbacks still due in the same round then send
// and receive nothing more.
int shutting_down = 0;
int time_derived = 0;
// Shared by all receptions: each read overwrites it, so a reply is dealt with completely before
// sock_cb returns.
uint8_t rbuf[RBUF_SIZE];
event* ev_xmt_timer = nullptr;
event* ev_worker_timeout = nullptr;

namespace {

constexpr int COMPLAINTS_PER_SECOND = 5;

// The loop time at which the time-outs were last looked at.
timeval last_timeout_check{};
// Complaints about received datagrams logged in the current second.
time_t complaint_second = 0;
int complaints_this_second = 0;

size_t fam_index(int family) {
    return family == AF_INET6 ? 1 : 0;
}

// Takes the pointer by reference and clears it, so a second call does nothing.
void free_event(event*& ev) {
    if (ev != nullptr) event_free(ev);
    ev = nullptr;
}

void close_socket(int& fd, event*& ev) {
    // The event goes first, as libevent must not keep watching a descriptor that is closed.
    free_event(ev);
    if (fd != -1) close(fd);
    fd = -1;
}

// A UDP socket of the family bound to the wildcard address; ends the
// program when it cannot be made.
int open_udp_socket(int family) {
    const bool v6 = family == AF_INET6;
    const int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd == -1) {
        if (v6)
            msyslog(LOG_ERR, "open_sockets: socket(PF_INET6) failed: %m");
        else
            msyslog(LOG_ERR, "open_sockets: socket(PF_INET) failed: %m");
        std::exit(1);
    }
    make_socket_nonblocking(fd);
    // Port 0 lets the system choose a free port.
    const uint16_t port = htons(client_opts.usereservedport ? NTP_PORT : 0);
    sockaddr_u bind_addr{};
    if (v6) {
        // Only IPv6 here, so port 123 can be bound in both families.
        const int on = 1;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        bind_addr.sa6.sin6_family = AF_INET6;
        bind_addr.sa6.sin6_addr = in6addr_any;
        bind_addr.sa6.sin6_port = port;
    } else {
        bind_addr.sa4.sin_family = AF_INET;
        bind_addr.sa4.sin_addr.s_addr = htonl(INADDR_ANY);
        bind_addr.sa4.sin_port = port;
    }
    if (bind(fd, &bind_addr.sa, sockaddr_len(&bind_addr)) == -1) {
        if (v6)
            msyslog(LOG_ERR, "open_sockets: bind(sock6) failed: %m");
        else
            msyslog(LOG_ERR, "open_sockets: bind(sock4) failed: %m");
        std::exit(1);
    }
    return fd;
}

event* watch_socket(int fd, bool v6) {
    // EV_PERSIST keeps the event armed after it fires and restarts its time-out, so a quiet socket
    // calls sock_cb again and again. That is what drives timeout_queries when nothing arrives.
    event* ev = event_new(base, fd, EV_TIMEOUT | EV_READ | EV_PERSIST, sock_cb, nullptr);
    if (ev == nullptr) {
        if (v6)
            msyslog(LOG_ERR, "open_sockets: event_new(base, sock6) failed!");
        else
            msyslog(LOG_ERR, "open_sockets: event_new(base, sock4) failed!");
        return nullptr;
    }
    event_add(ev, &wakeup_tv);
    return ev;
}

// Adding a timer that is already pending replaces its deadline, which lets queue_xmt bring the
// next send forward.
void arm_timer(event* ev, const timeval& delay) {
    evtimer_add(ev, &delay);
}

// The first record of the family's list from that address (and scope);
// ports are not compared.
sent_pkt* find_sent_pkt(size_t fam, const sockaddr_u& from) {
    for (const auto& p : fam_listheads[fam])
        if (sockaddr_eq(&p->addr, &from)) return p.get();
    return nullptr;
}

sent_pkt* find_same_address_and_port(size_t fam, const sockaddr_u& a) {
    for (const auto& p : fam_listheads[fam])
        if (sockaddr_eq_port(&p->addr, &a)) return p.get();
    return nullptr;
}

// A flood of datagrams keeps the sockets from ever being idle; the
// time-outs are then looked at from the reads.
void timeout_queries_when_due() {
    timeval now{};
    gettimeofday_cached(base, &now);
    // The first call only sets the starting point for the interval.
    if (last_timeout_check.tv_sec == 0) {
        last_timeout_check = now;
        return;
    }
    timeval due = last_timeout_check;
    due.tv_sec += wakeup_tv.tv_sec;
    due.tv_usec += wakeup_tv.tv_usec;
    // Carries into the seconds: 10.500000 plus 0.888888 has 1388888 microseconds and becomes
    // 11.388888.
    if (due.tv_usec >= 1000000) {
        due.tv_usec -= 1000000;
        ++due.tv_sec;
    }
    if (now.tv_sec > due.tv_sec || (now.tv_sec == due.tv_sec && now.tv_usec >= due.tv_usec))
        timeout_queries();
}

} // namespace

void init_query_engine() {
    close_socket(sock4, ev_sock4);
    close_socket(sock6, ev_sock6);
    free_event(ev_xmt_timer);
    free_event(ev_worker_timeout);
    // Dropped from borrower to owner: xmt_q points to records in fam_listheads, and those point to
    // contexts in dns_ctxs.
    xmt_q.clear();
    for (auto& l : fam_listheads)
        l.clear();
    dns_ctxs.clear();
    n_pending_dns = 0;
    n_pending_ntp = 0;
    shutting_down = 0;
    time_derived = 0;
    last_timeout_check = timeval{};
    complaint_second = 0;
    complaints_this_second = 0;
}

void gettimeofday_cached(struct event_base* b, timeval* caller_tv) {
    // Within a callback libevent returns the time cached for the current loop round, so callers in
    // one round agree. Without a base, or if that call fails, the system clock is read.
    if (b != nullptr && event_base_gettimeofday_cached(b, caller_tv) == 0) return;
    timespec ts{};
    sys_clock_iface().clock_gettime(CLOCK_REALTIME, &ts);
    caller_tv->tv_sec = ts.tv_sec;
    caller_tv->tv_usec = ts.tv_nsec / 1000;
}

bool reply_complaint_allowed() {
    timespec now{};
    // The monotonic clock does not jump when the system time is set, so a clock step cannot upset
    // the one-second window.
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec != complaint_second) {
        complaint_second = now.tv_sec;
        complaints_this_second = 0;
    }
    // Asking uses up one of the five, whether or not anything is printed, so call it once per
    // complaint: answers_request spends one on its three lines.
    return complaints_this_second++ < COMPLAINTS_PER_SECOND;
}

void open_sockets() {
    // A socket that is already open is kept, so repeated calls are harmless.
    if (sock4 == -1) {
        sock4 = open_udp_socket(AF_INET);
        ev_sock4 = watch_socket(sock4, false);
    }
    if (sock6 == -1 && ipv6_works) {
        sock6 = open_udp_socket(AF_INET6);
        ev_sock6 = watch_socket(sock6, true);
    }
}

void handle_lookup(const char* name, int flags) {
    if (debug >= 1) mprintf("handle_lookup(%s,%#x)\n", name, unsigned(flags));
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_family = ai_fam_pref;
    // Fixing the socket type and protocol yields one result per address instead of one for each
    // type.
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;

    auto ctx = std::make_unique<dns_ctx>();
    ctx->name = name;
    ctx->flags = flags;
    ctx->timeout = response_tv;
    if (client_opts.authenticate) {
        ctx->key_id = client_opts.auth_key_id;
        // May be null for an unknown key; generate_pkt then builds a request without a MAC.
        ctx->key = get_key(ctx->key_id);
    }
    // Taken before the move. It stays valid when the vector grows, since only the owning pointers
    // are relocated.
    dns_ctx* dctx = ctx.get();
    dns_ctxs.push_back(std::move(ctx));
    // Counted before the request is made, so a completion finds it in the count; a request that
    // fails at once takes it back.
    ++n_pending_dns;
    if (getaddrinfo_sometime(name, "123", &hints, 0, quorlite_name_resolved, dctx) != 0) {
        mfprintf(stderr, "%s lookup error %m\n", name);
        --n_pending_dns;
        check_exit_conditions();
    }
}

void quorlite_name_resolved(int rescode, int gai_errno, void* context, const char* /*name*/,
                            const char* /*service*/, const struct addrinfo* /*hints*/,
                            const struct addrinfo* addr) {
    auto* dctx = static_cast<dns_ctx*>(context);
    const char* name = dctx->name.c_str();
    if (rescode != 0) {
        if (rescode == EAI_SYSTEM) {
            // %m prints the error held in errno, so the code saved by the lookup is put back there
            // first.
            errno = gai_errno;
            mfprintf(stderr, "%s lookup error %m\n", name);
        } else {
            std::fprintf(stderr, "%s lookup error %s\n", name, gai_strerror(rescode));
        }
    } else {
        if (debug >= 3)
            mprintf("%s [%s]\n", name,
                    addr != nullptr && addr->ai_canonname != nullptr ? addr->ai_canonname : "");
        unsigned int idx4 = 0;
        unsigned int idx6 = 0;
        for (const addrinfo* ai = addr; ai != nullptr; ai = ai->ai_next) {
            // Skipped before anything is counted, so a refused address neither waits for a reply
            // nor takes a sending slot.
            if (check_kod(ai)) continue;
            int sock = -1;
            unsigned int idx = 0;
            switch (ai->ai_family) {
            case AF_INET:
                sock = sock4;
                // Each family numbers its own addresses, so the first IPv4 and the first IPv6
                // address are both due at once.
                idx = idx4++;
                break;
            case AF_INET6:
                if (!ipv6_works) continue;
                sock = sock6;
                idx = idx6++;
                break;
            default:
                msyslog(LOG_ERR, "quorlite_name_resolved: unexpected ai_family: %d", ai->ai_family);
                std::exit(1);
            }
            // Counted before queue_xmt, which gives the count back for a duplicate.
            ++n_pending_ntp;
            if (!(dctx->flags & CTX_UCST)) continue;
            auto spkt = std::make_unique<sent_pkt>();
            spkt->dctx = dctx;
            std::memcpy(&spkt->addr, ai->ai_addr,
                        std::min<size_t>(ai->ai_addrlen, sizeof spkt->addr));
            queue_xmt(sock, dctx, std::move(spkt), idx);
        }
    }
    // Lowered only after the addresses are queued: a duplicate dropped on the way runs
    // check_exit_conditions, which would end the loop early if this lookup no longer counted.
    --n_pending_dns;
    check_exit_conditions();
}

void queue_xmt(int sock, dns_ctx* dctx, std::unique_ptr<sent_pkt> spkt, unsigned int idx) {
    const size_t fam = fam_index(spkt->addr.sa.sa_family);
    // The new record is destroyed on return; the earlier one covers both names.
    if (const sent_pkt* earlier = find_same_address_and_port(fam, spkt->addr)) {
        if (strcasecmp(earlier->dctx->name.c_str(), dctx->name.c_str()) != 0)
            std::printf("%s %s duplicate address from %s ignored.\n", sockporttoa(&earlier->addr),
                        earlier->dctx->name.c_str(), dctx->name.c_str());
        else
            std::printf("%s %s, duplicate address ignored.\n", sockporttoa(&earlier->addr),
                        dctx->name.c_str());
        dec_pending_ntp(dctx->name.c_str(), &spkt->addr);
        return;
    }
    // The plain pointer is taken before ownership moves to the list, and the record itself never
    // moves afterwards.
    sent_pkt* sp = spkt.get();
    fam_listheads[fam].push_front(std::move(spkt));

    timeval now{};
    gettimeofday_cached(base, &now);
    // Addresses of one lookup are spaced two seconds apart: at second 100, index 2 is due at 104.
    const xmt_ctx x{sock, int64_t(now.tv_sec) + 2 * int64_t(idx), sp};
    // Inserting before the first later entry keeps entries of the same second in the order they
    // were queued.
    const auto after = std::find_if(xmt_q.begin(), xmt_q.end(),
                                    [&](const xmt_ctx& q) { return q.sched > x.sched; });
    const auto at = xmt_q.insert(after, x);
    // Behind another entry the timer is already set for a send no later than this one.
    if (at != xmt_q.begin()) return;

    // Made on first use and then reused; without EV_PERSIST it fires once each time it is armed.
    if (ev_xmt_timer == nullptr) {
        ev_xmt_timer = event_new(base, -1, EV_TIMEOUT, xmt_timer_cb, nullptr);
        if (ev_xmt_timer == nullptr) {
            msyslog(LOG_ERR, "queue_xmt: event_new(base, -1, EV_TIMEOUT) failed!");
            std::exit(1);
        }
    }
    // An entry already due keeps a delay of zero and is sent in a coming round of the loop.
    timeval delay{};
    if (x.sched > now.tv_sec) delay.tv_sec = time_t(x.sched - now.tv_sec);
    if (debug >= 2)
        mprintf("queue_xmt: xmt timer for %u usec\n",
                unsigned(delay.tv_sec * 1000000 + delay.tv_usec));
    arm_timer(ev_xmt_timer, delay);
}

void xmt_timer_cb(int /*fd*/, short /*what*/, void* /*ctx*/) {
    if (xmt_q.empty() || shutting_down) return;
    timeval start_cb{};
    gettimeofday_cached(base, &start_cb);
    // At most one request leaves per call. Others that are due follow after gap, so they do not go
    // out in one burst.
    if (xmt_q.front().sched <= start_cb.tv_sec) {
        // Copied, because pop_front destroys the entry.
        const xmt_ctx x = xmt_q.front();
        xmt_q.pop_front();
        if (debug >= 2)
            mprintf("xmt_timer_cb: at .%6.6u -> %s\n", unsigned(start_cb.tv_usec),
                    socktoa(&x.spkt->addr));
        xmt(x);
        if (xmt_q.empty()) return;
    }
    const int64_t next = xmt_q.front().sched;
    if (next <= start_cb.tv_sec) {
        arm_timer(ev_xmt_timer, gap);
        if (debug >= 2)
            mprintf("xmt_timer_cb: at .%6.6u gap %6.6u\n", unsigned(start_cb.tv_usec),
                    unsigned(gap.tv_usec));
    } else {
        // Send times are whole seconds, so the wait is too.
        const timeval delay{time_t(next - start_cb.tv_sec), 0};
        arm_timer(ev_xmt_timer, delay);
        if (debug >= 2)
            mprintf("xmt_timer_cb: at .%6.6u next %ld seconds\n", unsigned(start_cb.tv_usec),
                    long(delay.tv_sec));
    }
}

void xmt(const xmt_ctx& xctx) {
    sent_pkt* spkt = xctx.spkt;
    const dns_ctx* dctx = spkt->dctx;
    timespec now{};
    // Reads the clock itself rather than the loop's cached time, so the transmit time stamp is
    // close to the actual send.
    if (sys_clock_iface().clock_gettime(CLOCK_REALTIME, &now) != 0) {
        msyslog(LOG_ERR, "xmt: gettimeofday() failed: %m");
        std::exit(1);
    }
    timeval tv_xmt{now.tv_sec, suseconds_t(now.tv_nsec / 1000)};
    tv_xmt.tv_sec += JAN_1970;
    uint8_t x_pkt[QUORLITE_REQ_MAX]{};
    const int pkt_len = generate_pkt(x_pkt, tv_xmt, dctx->key_id, dctx->key);
    // sendpkt returns 1 for success. After a failure the query no longer counts as pending, and as
    // stime is not set the time-outs do not report it.
    if (!sendpkt(xctx.sock, &spkt->addr, std::span<const uint8_t>(x_pkt, size_t(pkt_len)))) {
        dec_pending_ntp(dctx->name.c_str(), &spkt->addr);
        return;
    }
    // Kept because answers_request compares a reply's origin with the transmit time stamp in this
    // copy.
    std::memcpy(spkt->x_pkt, x_pkt, std::min<size_t>(size_t(pkt_len), QUORLITE_REQ_MAX));
    // Back to Unix seconds, the scale timeout_queries measures ages on.
    spkt->stime = int64_t(tv_xmt.tv_sec) - JAN_1970;
    if (debug >= 2)
        mprintf("xmt: %lx.%6.6u %s %s\n", static_cast<unsigned long>(tv_xmt.tv_sec),
                unsigned(tv_xmt.tv_usec), dctx->name.c_str(), socktoa(&spkt->addr));
}

int sendpkt(int rsock, const sockaddr_u* dest, std::span<const uint8_t> pkt_data) {
    if (debug >= 3) {
        mprintf("quorlite sendpkt: Packet data:\n");
        pkt_output(pkt_data, stdout);
    }
    if (debug >= 1) mprintf("quorlite sendpkt: Sending packet to %s ...\n", sockporttoa(dest));
    const ssize_t cc =
        sendto(rsock, pkt_data.data(), pkt_data.size(), 0, &dest->sa, sockaddr_len(dest));
    if (cc == -1) {
        msyslog(LOG_ERR, "Send to %s failed, %m", sockporttoa(dest));
        return 0;
    }
    if (debug >= 1) mprintf("Packet sent.\n");
    return 1;
}

int recvdata(int rsock, sockaddr_u* sender, std::span<uint8_t> rdata) {
    socklen_t slen = sizeof *sender;
    // MSG_TRUNC: the datagram's whole length, so an oversized one shows.
    const ssize_t recvc =
        recvfrom(rsock, rdata.data(), rdata.size(), MSG_TRUNC, &sender->sa, &slen);
    // errno is still that of recvfrom, for the %m in sock_cb.
    if (recvc < 0) return int(recvc);
    if (debug >= 3) {
        mprintf("Received %d bytes from %s:\n", int(recvc), sockporttoa(sender));
        // recvc can exceed the buffer, but only the octets stored in it can be dumped.
        pkt_output(rdata.first(std::min<size_t>(size_t(recvc), rdata.size())), stdout);
    }
    return int(std::min<ssize_t>(recvc, 0x7fffffff));
}

void sock_cb(int fd, short what, void* /*ptr*/) {
    INSIST(sock4 == fd || sock6 == fd);
    if (debug >= 3)
        mprintf("sock_cb: event on sock%s:%s%s%s%s\n", fd == sock6 ? "6" : "4",
                (what & EV_TIMEOUT) ? " timeout" : "", (what & EV_READ) ? " read" : "",
                (what & EV_WRITE) ? " write" : "", (what & EV_SIGNAL) ? " signal" : "");
    if (!(what & EV_READ)) {
        if (what & EV_TIMEOUT) timeout_queries();
        return;
    }
    // The loop ends after this round of events: a reply that came with the
    // one that ended it is not taken as well.
    if (shutting_down) return;
    sockaddr_u sender{};
    const int rpktl = recvdata(fd, &sender, rbuf);
    if (rpktl < 0) {
        msyslog(LOG_DEBUG, "recvfrom error %m");
        return;
    }
    // May close the very query this datagram belongs to; the test of done below then keeps it from
    // being counted twice.
    timeout_queries_when_due();

    sent_pkt* spkt = find_sent_pkt(fd == sock6 ? 1 : 0, sender);
    if (spkt == nullptr) {
        if (reply_complaint_allowed())
            msyslog(LOG_WARNING, "Packet from unexpected source %s dropped", sockporttoa(&sender));
        return;
    }
    const char* name = spkt->dctx->name.c_str();
    if (debug >= 1) mprintf("sock_cb: %s %s\n", name, sockporttoa(&sender));
    // Such a datagram was cut to fit the buffer, so its tail is missing and it cannot be judged.
    if (size_t(rpktl) > sizeof rbuf) {
        if (reply_complaint_allowed())
            msyslog(LOG_ERR, "%s: Incredible packet length: %d.  Discarding.", "sock_cb", rpktl);
        return;
    }
    const std::span<const uint8_t> rpkt(rbuf, size_t(rpktl));
    bool answers = false;
    // 4 is the server mode. For a record not yet sent, x_pkt holds no transmit time stamp to
    // match, so process_pkt refuses the reply.
    const int verdict = process_pkt(rpkt, &sender, 4, spkt->x_pkt, "sock_cb", &answers);
    if (debug >= 2) mprintf("sock_cb: process_pkt returned %d\n", verdict);
    // Only the answer to the request ends the query: junk or a forgery
    // leaves it waiting for the real reply or its time-out.
    if (answers && !spkt->done && (spkt->dctx->flags & CTX_UCST)) {
        dec_pending_ntp(name, &spkt->addr);
        // Keeps a repeated answer from lowering the count again. Its verdict is still handled
        // below.
        spkt->done = true;
    }
    // Gets the address that was queried, so a kiss is filed and a result shown under that one.
    const int rc = handle_pkt(verdict, rpkt, &spkt->addr, name);
    if (rc != 0 && debug >= 1) mprintf("sock_cb: handle_pkt() returned %d\n", rc);
    // Needed even when no query was closed here, as handle_pkt may have set time_derived.
    check_exit_conditions();
}

void timeout_queries() {
    timeval now{};
    gettimeofday_cached(base, &now);
    // Restarts the interval for timeout_queries_when_due, whether the call came from an idle
    // socket or from a read.
    last_timeout_check = now;
    if (debug >= 3) mprintf("timeout_queries: called to check %u items\n", 2u);
    int didsomething = 0;
    for (auto& list : fam_listheads) {
        for (const auto& spkt : list) {
            // A zero stime marks a request that has not been sent.
            if (spkt->stime == 0 || spkt->done) continue;
            didsomething = 1;
            const long age = long(now.tv_sec - spkt->stime);
            if (debug >= 3)
                mprintf("%s %s %cCST age %ld\n", socktoa(&spkt->addr), spkt->dctx->name.c_str(),
                        (spkt->dctx->flags & CTX_BCST) ? 'B' : 'U', age);
            // Ages are in whole seconds and must exceed the limit: with a limit of 5, the query
            // ends at age 6. timeout_query leaves the record in the list, so the iteration stays
            // valid.
            if (age > response_timeout) timeout_query(spkt.get());
        }
    }
    // The run as a whole has the same limit, counted from start_tv, even if some requests went out
    // later.
    const long age = long(now.tv_sec - start_tv.tv_sec);
    if (debug >= 3) mprintf("timeout_queries: didsomething is %d, age is %ld\n", didsomething, age);
    if (age <= response_timeout) return;
    if (debug >= 3) mprintf("timeout_queries: bail!\n");
    // The run is over: every query still out is reported as timed out,
    // whether or not its own time had come.
    for (auto& list : fam_listheads)
        for (const auto& spkt : list)
            if (spkt->stime != 0 && !spkt->done) timeout_query(spkt.get());
    // Without a delay the loop ends after the current round of events, not in the middle of it.
    event_base_loopexit(base, nullptr);
    shutting_down = 1;
}

void timeout_query(sent_pkt* spkt) {
    // Set before anything else, so a second pass over the list does not report the query again.
    spkt->done = true;
    const dns_ctx* dctx = spkt->dctx;
    msyslog(LOG_INFO, "%s no %cCST response after %d seconds",
            hostnameaddr(dctx->name.c_str(), &spkt->addr), (dctx->flags & CTX_UCST) ? 'U' : 'B',
            response_timeout);
    dec_pending_ntp(dctx->name.c_str(), &spkt->addr);
}

void dec_pending_ntp(const char* name, const sockaddr_u* server) {
    // The count must not go below zero, because check_exit_conditions waits for exactly zero.
    if (n_pending_ntp > 0) {
        --n_pending_ntp;
        check_exit_conditions();
    } else if (debug >= 1) {
        mprintf("n_pending_ntp was zero before decrement for %s\n", hostnameaddr(name, server));
    }
}

void check_exit_conditions() {
    // Without the wait option one derived time is enough and the remaining queries are abandoned;
    // with it, all lookups and queries must finish or time out.
    if ((n_pending_ntp == 0 && n_pending_dns == 0) || (time_derived && !client_opts.wait)) {
        if (base != nullptr) event_base_loopexit(base, nullptr);
        shutting_down = 1;
    } else if (debug >= 2) {
        mprintf("%d NTP and %d name queries pending\n", n_pending_ntp, n_pending_dns);
    }
}

int check_kod(const struct addrinfo* ai) {
    // The same numeric form handle_pkt files a kiss under; a text in any other form would find no
    // entry.
    const std::string hostname = addrinfo_to_str(ai);
    if (debug >= 2) mprintf("check_kod: checking <%s>\n", hostname.c_str());
    // An entry never ages out: its address stays skipped until the file
    // is edited.
    if (search_entry(hostname.c_str(), nullptr) == 0) return 0;
    std::printf("prior KoD for %s, skipping.\n", hostname.c_str());
    return 1;
}
