// The reference-clock framework: binding 127.127.t.u associations to their
// drivers, the per-second and per-poll steps, clock events, and the fudge,
// status and debugging exchange with the configuration and the management
// servers.
#include "refclock/refclock.h"

#include <arpa/inet.h>
#include <syslog.h>

#include <algorithm>
#include <cstring>

#include "control_server.h"
#include "isc/assertions.h"
#include "ntp_peer.h"
#include "ntp_proto.h"
#include "ntp_proto_select.h"
#include "ntp_util.h"
#include "quor/control_message.h"
#include "quor/globals.h"
#include "quor/msyslog.h"
#include "quor/ntp_packet.h"
#include "quor/recvbuff.h"
#include "quor/status_text.h"
#include "quor/systime.h"
#include "quor/textconv.h"
#include "refclock/refclock_driver.h"

constexpr refclock_outputs refclock_daemon_outputs{clock_filter, report_event, record_clock_stats,
                                                   poll_update};

namespace {

constexpr int BURST_POLLS = 5; // polls of a burst
constexpr int MAX_FUDGE_STRATUM = 16;

uint32_t addr_host_order(const sockaddr_u* a) {
    return ntohl(a->sa4.sin_addr.s_addr);
}
int clock_type_of(const sockaddr_u* a) {
    return static_cast<int>((addr_host_order(a) >> 8) & 0xff);
}
int clock_unit_of(const sockaddr_u* a) {
    return static_cast<int>(addr_host_order(a) & 0xff);
}

// The driver the clock was bound to: the row of its type.
const refclock_driver& driver_of(const peer* p) {
    return *p->procptr->driver;
}

// The clock association at a 127.127 address, any mode; none for any other
// address. Clock associations always sit on port 123, whatever port the
// caller's record carries.
peer* find_clock(const sockaddr_u* srcadr) {
    if (srcadr == nullptr || !is_refclock_addr(srcadr)) return nullptr;
    sockaddr_u addr = *srcadr;
    addr.sa4.sin_port = htons(NTP_PORT);
    peer* p = findexistingpeer(&addr, nullptr, nullptr, -1, 0);
    if (p == nullptr) return nullptr;
    // Every clock association got its state when it was made.
    if (p->procptr == nullptr)
        isc_assertion_failed(__FILE__, __LINE__, isc_assertiontype_require, "peer->procptr != 0");
    return p;
}

// ---- refclock_control, one step each ----

void apply_fudge_stratum(refclock_state* pp, peer* p, int32_t stratum) {
    // A stratum is an octet on the wire, but only 0 to 16 mean anything:
    // cutting 300 to its low byte would give 44.
    if (stratum < 0 || stratum > MAX_FUDGE_STRATUM) {
        msyslog(LOG_ERR, "fudge %s stratum %d out of range (0 to 16), ignored",
                refnumtoa(&p->srcadr), stratum);
        return;
    }
    pp->stratum = static_cast<uint8_t>(stratum);
    p->stratum = pp->stratum;
}

void apply_settings(refclock_state* pp, peer* p, const clock_stat& in) {
    if (in.have_flags & HAVE_TIME1) pp->fudgetime1 = in.fudgetime1;
    if (in.have_flags & HAVE_TIME2) pp->fudgetime2 = in.fudgetime2;
    if (in.have_flags & HAVE_VAL1) apply_fudge_stratum(pp, p, in.fudgeval1);
    if (in.have_flags & HAVE_VAL2) {
        pp->refid = in.fudgeval2;
        p->refid = in.fudgeval2;
    }
    constexpr uint8_t have_flag[4] = {HAVE_FLAG1, HAVE_FLAG2, HAVE_FLAG3, HAVE_FLAG4};
    constexpr uint8_t clk_flag[4] = {CLK_FLAG1, CLK_FLAG2, CLK_FLAG3, CLK_FLAG4};
    for (int i = 0; i < 4; ++i) {
        if (!(in.have_flags & have_flag[i])) continue;
        pp->fudge_flags =
            static_cast<uint8_t>((pp->fudge_flags & ~clk_flag[i]) | (in.flags & clk_flag[i]));
    }
}

void fill_status(const refclock_state* pp, clock_stat& out) {
    out.fudgeval1 = pp->stratum;
    out.fudgeval2 = pp->refid;
    out.have_flags = HAVE_VAL1 | HAVE_VAL2;
    out.fudgetime1 = pp->fudgetime1;
    if (pp->fudgetime1 != 0.0) out.have_flags |= HAVE_TIME1;
    out.fudgetime2 = pp->fudgetime2;
    if (pp->fudgetime2 != 0.0) out.have_flags |= HAVE_TIME2;
    out.flags = pp->fudge_flags;
    constexpr uint8_t have_flag[4] = {HAVE_FLAG1, HAVE_FLAG2, HAVE_FLAG3, HAVE_FLAG4};
    for (int i = 0; i < 4; ++i)
        if (pp->fudge_flags & (1 << i)) out.have_flags |= have_flag[i];
    out.time_reset = static_cast<uint32_t>(current_time) - pp->time_started;
    out.polls = pp->polls;
    out.noreply = pp->noreply;
    out.badformat = pp->badformat;
    out.baddata = pp->baddata;
    out.event_count = pp->event_count;
    out.status = pp->status;
    out.type = pp->type;
    out.description = pp->description;
    out.lencode = static_cast<uint16_t>(std::clamp(pp->lencode, 0, BMAX - 1));
    out.lastcode = pp->a_lastcode;
}

// ---- refclock_transmit's reachability step ----

void shift_reachability(peer* p) {
    if (debug > 0)
        mprintf("refclock_transmit: at %ld %s\n", static_cast<long>(current_time),
                socktoa(&p->srcadr));
    const uint8_t oreach = p->reach & 0xfe;
    p->reach = static_cast<uint8_t>(p->reach << 1);
    // No reply in the last four polls: the filter learns of it.
    if (!(p->reach & 0x0f)) refclock_out.clock_filter(p, 0.0, 0.0, MAXDISPERSE);
    p->outdate = static_cast<uint32_t>(current_time);
    if (p->reach == 0 && oreach != 0) {
        refclock_out.report_event(PEVNT_UNREACH, p, nullptr);
        p->timereach = static_cast<uint32_t>(current_time);
    }
    if (p->reach != 0 && (p->assoc_flags & FLAG_BURST)) p->burst_left = BURST_POLLS;
}

} // namespace

refclock_outputs refclock_out = refclock_daemon_outputs;

void init_refclock() {
    refclock_out = refclock_daemon_outputs;
    for (int t = 0; t < num_refclock_conf; ++t)
        if (refclock_conf[t]->init != nullptr) refclock_conf[t]->init();
}

int refclock_newpeer(peer* p) {
    if (p->srcadr.sa.sa_family != AF_INET || !is_refclock_addr(&p->srcadr)) {
        msyslog(LOG_ERR, "refclock_newpeer: clock address %s invalid", socktoa(&p->srcadr));
        return 0;
    }
    const int type = clock_type_of(&p->srcadr);
    const int unit = clock_unit_of(&p->srcadr);
    if (type >= num_refclock_conf || refclock_conf[type]->start == nullptr) {
        msyslog(LOG_ERR, "refclock_newpeer: clock type %d invalid\n", type);
        return 0;
    }

    auto* pp = new refclock_state{};
    p->procptr = pp;
    p->clock_type = static_cast<uint8_t>(type);
    p->clock_unit = static_cast<uint8_t>(unit);
    p->assoc_flags |= FLAG_REFCLOCK;
    p->leap = LEAP_NOTINSYNC;
    p->stratum = 0;
    p->ppoll = p->maxpoll;
    p->pmode = p->hmode == MODE_ACTIVE ? MODE_PASSIVE : MODE_SERVER;
    pp->type = static_cast<uint8_t>(type);
    pp->driver = refclock_conf[type];
    pp->time_started = static_cast<uint32_t>(current_time);
    pp->io.fd = -1;

    if (pp->driver->start(unit, p) == 0) {
        refclock_unpeer(p);
        return 0;
    }
    p->refid = pp->refid;
    return 1;
}

void refclock_unpeer(peer* p) {
    if (p->procptr == nullptr) return;
    const refclock_driver& drv = driver_of(p);
    if (drv.shutdown != nullptr) drv.shutdown(p->clock_unit, p);
    delete p->procptr;
    p->procptr = nullptr;
}

void refclock_timer(peer* p) {
    refclock_state* pp = p->procptr;
    if (pp == nullptr) return;
    if (pp->driver->timer != nullptr) pp->driver->timer(p->clock_unit, p);
    // The driver may have been stopped by its own timer step.
    pp = p->procptr;
    if (pp != nullptr && pp->action != nullptr &&
        pp->action_time <= static_cast<uint32_t>(current_time))
        pp->action(p);
}

void refclock_transmit(peer* p) {
    ++p->sent;
    get_systime(&p->xmt);
    if (p->burst_left == 0)
        shift_reachability(p);
    else
        --p->burst_left;
    const refclock_driver& drv = driver_of(p);
    if (drv.poll != nullptr) drv.poll(p->clock_unit, p);
    refclock_out.poll_update(p, p->hpoll);
}

void refclock_report(peer* p, int code) {
    refclock_state* pp = p->procptr;
    if (pp == nullptr) return;
    switch (code) {
    case CEVNT_TIMEOUT:
        ++pp->noreply;
        break;
    case CEVNT_BADREPLY:
        ++pp->badformat;
        break;
    case CEVNT_BADDATE:
    case CEVNT_BADTIME:
        ++pp->baddata;
        break;
    default:
        break;
    }
    if (pp->event_count < EVENT_LIMIT) ++pp->event_count;
    if (pp->status != static_cast<uint8_t>(code)) {
        pp->status = static_cast<uint8_t>(code);
        refclock_out.report_event(PEVNT_CLOCK, p, ceventstr(code));
    }
}

void refclock_control(const sockaddr_u* srcadr, const clock_stat* in, clock_stat* out) {
    peer* p = find_clock(srcadr);
    if (p == nullptr) return;
    refclock_state* pp = p->procptr;
    if (in != nullptr) apply_settings(pp, p, *in);
    if (out != nullptr) fill_status(pp, *out);
    const refclock_driver& drv = driver_of(p);
    if (drv.control != nullptr) drv.control(p->clock_unit, in, out, p);
}

void refclock_buginfo(const sockaddr_u* srcadr, clock_bug* bug) {
    peer* p = find_clock(srcadr);
    if (p == nullptr) return;
    const refclock_state* pp = p->procptr;
    bug->nvalues = 8;
    bug->svalues = 0x3f;
    bug->values[0] = static_cast<uint32_t>(pp->year);
    bug->values[1] = static_cast<uint32_t>(pp->day);
    bug->values[2] = static_cast<uint32_t>(pp->hour);
    bug->values[3] = static_cast<uint32_t>(pp->minute);
    bug->values[4] = static_cast<uint32_t>(pp->second);
    bug->values[5] = static_cast<uint32_t>(pp->nsec);
    bug->values[6] = pp->year_start;
    bug->values[7] = static_cast<uint32_t>(pp->ring_put);
    bug->stimes = 0xfffffffc;
    bug->times[0] = pp->last_ref;
    bug->times[1] = pp->last_rec;
    // The caller's count may say more than the record holds.
    const int ntimes = std::min<int>(bug->ntimes, std::size(bug->times));
    for (int i = 2; i < ntimes; ++i)
        bug->times[i] = lfp_from_double(pp->samples[i - 2]);
    const refclock_driver& drv = driver_of(p);
    if (drv.buginfo != nullptr) drv.buginfo(p->clock_unit, bug, p);
}

int indicate_refclock_packet(refclock_io* rio, recvbuf* rb) {
    if (rio->input_hook == nullptr || rio->input_hook(rb) != 0) {
        add_full_recv_buffer(rb);
        return 0;
    }
    freerecvbuf(rb);
    return 1;
}

const sockaddr_u* refclock_srcadr(const refclock_io* rio) {
    static const sockaddr_u unknown = [] {
        sockaddr_u a{};
        a.sa4.sin_family = AF_INET;
        a.sa4.sin_addr.s_addr = htonl(0x7f7f0000U);
        return a;
    }();
    return rio->peer != nullptr ? &rio->peer->srcadr : &unknown;
}

void refclock_clockstats(const peer* p, const char* text) {
    refclock_out.record_clock_stats(&p->srcadr, text);
}

uint32_t refclock_refid(const char* text) {
    char id[4] = {};
    std::memcpy(id, text, std::min<std::size_t>(std::strlen(text), sizeof(id)));
    uint32_t v;
    std::memcpy(&v, id, sizeof(v));
    return v;
}
