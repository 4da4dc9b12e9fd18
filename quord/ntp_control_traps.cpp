// Trap receivers and event reporting: the three trap slots with their
// setting, refreshing, replacement and clearing, the two trap opcodes,
// and report_event, which counts, logs and records every event and sends
// it to the trap receivers.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ntp_control.h"
#include "ntp_peer.h"
#include "ntp_proto.h"
#include "ntp_restrict.h"
#include "ntp_util.h"
#include "quor/globals.h"
#include "quor/log_limit.h"
#include "quor/msyslog.h"
#include "quor/status_text.h"
#include "quor/textconv.h"

ctl_trap ctl_traps[CTL_MAXTRAPS];
int num_ctl_traps;

namespace {

bool in_use(const ctl_trap& tp) {
    return (tp.tr_flags & TRAP_INUSE) != 0;
}

void free_slot(ctl_trap& tp) {
    tp.tr_flags = 0;
    --num_ctl_traps;
}

int trap_type(int restrict_mask) {
    return (restrict_mask & RES_LPTRAP) ? TRAP_TYPE_NONPRIO : TRAP_TYPE_PRIO;
}

// Whether tp should become the choice for a new receiver of traptype,
// the current choice being tptouse. Free slots are taken before anything
// in use; configured slots are never taken; a configured trap displaces
// low-priority receivers before priority ones and, among equals, the most
// recently taken slot; a priority request displaces only low-priority
// receivers; a low-priority request displaces nobody.
bool better_choice(const ctl_trap& tp, const ctl_trap* tptouse, int traptype) {
    if (!in_use(tp)) return true;
    if (tp.tr_flags & TRAP_CONFIGURED) return false;
    if (tptouse != nullptr && !in_use(*tptouse)) return false;
    const bool tp_low = (tp.tr_flags & TRAP_NONPRIO) != 0;
    switch (traptype) {
    case TRAP_TYPE_CONFIG: {
        if (tptouse == nullptr) return true;
        const bool choice_low = (tptouse->tr_flags & TRAP_NONPRIO) != 0;
        if (choice_low && !tp_low) return false;
        if (!choice_low && tp_low) return true;
        return tptouse->tr_origtime < tp.tr_origtime;
    }
    case TRAP_TYPE_PRIO:
        return tp_low && (tptouse == nullptr || tptouse->tr_origtime < tp.tr_origtime);
    default:
        return false;
    }
}

// The message for an event, built beside any reply in progress.
void send_trap_message(int err, peer* p) {
    ctl_reply msg;
    const ctl_reply_scope scope(msg);
    msg.res_opcode = CTL_OP_ASYNCMSG;
    msg.res_async = true;
    if ((err & PEER_EVENT) && p != nullptr) {
        msg.res_associd = p->associd;
        msg.res_status = ctlpeerstatus(p);
    } else {
        msg.res_associd = 0;
        msg.res_status = ctlsysstatus();
    }
    ctl_put_trap_vars(p, err);
    ctl_flushpkt(0);
}

// Association events that a single received packet reports (a forged MAC,
// a rate kiss-o'-death, interleave and popcorn findings, a crypto restart)
// could be driven by a flood of spoofed packets: each would write a log
// line and a protostats line and send a trap message several times its
// size to every receiver. Each such code reports at most EVENT_BURST
// events a minute, then is only counted in the status word until its
// minute is over.
constexpr unsigned EVENT_BURST = 10;
constexpr unsigned long EVENT_WINDOW = 60; // seconds

struct event_gate {
    unsigned long window_start = 0;
    unsigned reported = 0;
    bool open = false;
};
event_gate packet_event_gates[16];
log_limit held_back_limit{"event reports held back"};

bool packet_driven(int err) {
    switch (err) {
    case PEVNT_RESTART:
    case PEVNT_RATE:
    case PEVNT_AUTH:
    case PEVNT_POPCORN:
    case PEVNT_XLEAVE:
    case PEVNT_XERR:
        return true;
    default:
        return false;
    }
}

// Whether this association event may be reported now.
bool event_allowed(int err) {
    if (!packet_driven(err)) return true;
    event_gate& g = packet_event_gates[err & 0xf];
    if (!g.open || current_time - g.window_start >= EVENT_WINDOW) {
        g.open = true;
        g.window_start = current_time;
        g.reported = 0;
    }
    if (g.reported < EVENT_BURST) {
        ++g.reported;
        return true;
    }
    msyslog_limited(held_back_limit, LOG_NOTICE,
                    "event reports held back: more than %u %s a minute", EVENT_BURST,
                    eventstr(err));
    return false;
}

// Appends " text" to the event line, cut to its buffer.
void append_text(char (&statstr)[256], const char* str) {
    if (str == nullptr) return;
    const std::size_t len = std::strlen(statstr);
    std::snprintf(statstr + len, sizeof statstr - len, " %s", str);
}

} // namespace

// ---- trap slots ----

ctl_trap* ctlfindtrap(const sockaddr_u* raddr, const interface* linter) {
    for (ctl_trap& tp : ctl_traps)
        if (in_use(tp) && sockaddr_eq(raddr, &tp.tr_addr) &&
            sockaddr_port(raddr) == sockaddr_port(&tp.tr_addr) && linter == tp.tr_localaddr)
            return &tp;
    return nullptr;
}

int ctlsettrap(const sockaddr_u* raddr, interface* linter, int traptype, int version) {
    ctl_trap* tp = ctlfindtrap(raddr, linter);
    if (tp != nullptr) {
        if (traptype == TRAP_TYPE_CONFIG) {
            tp->tr_flags = TRAP_INUSE | TRAP_CONFIGURED;
        } else {
            if (tp->tr_flags & TRAP_CONFIGURED) return 1;
            tp->tr_flags = traptype == TRAP_TYPE_PRIO ? TRAP_INUSE : (TRAP_INUSE | TRAP_NONPRIO);
        }
        tp->tr_settime = static_cast<uint32_t>(current_time);
        ++tp->tr_resets;
        return 1;
    }

    ctl_trap* tptouse = nullptr;
    for (ctl_trap& t : ctl_traps) {
        if (in_use(t) && !(t.tr_flags & TRAP_CONFIGURED) &&
            current_time - t.tr_settime >= CTL_TRAPTIME)
            free_slot(t);
        if (better_choice(t, tptouse, traptype)) tptouse = &t;
    }
    if (tptouse == nullptr) return 0;

    const bool was_free = !in_use(*tptouse);
    tptouse->tr_settime = tptouse->tr_origtime = static_cast<uint32_t>(current_time);
    tptouse->tr_resets = 0;
    tptouse->tr_sequence = 1;
    tptouse->tr_addr = *raddr;
    tptouse->tr_localaddr = linter;
    tptouse->tr_version = static_cast<uint8_t>(version);
    tptouse->tr_flags = TRAP_INUSE;
    if (traptype == TRAP_TYPE_CONFIG)
        tptouse->tr_flags |= TRAP_CONFIGURED;
    else if (traptype == TRAP_TYPE_NONPRIO)
        tptouse->tr_flags |= TRAP_NONPRIO;
    if (was_free) ++num_ctl_traps;
    return 1;
}

int ctlclrtrap(const sockaddr_u* raddr, interface* linter, int traptype) {
    ctl_trap* tp = ctlfindtrap(raddr, linter);
    if (tp == nullptr) return 0;
    if ((tp->tr_flags & TRAP_CONFIGURED) && traptype != TRAP_TYPE_CONFIG) return 0;
    free_slot(*tp);
    return 1;
}

// ---- opcodes 6 and 31 ----

void set_trap(recvbuf* /*rbufp*/, int restrict_mask) {
    ctl_reply& r = ctl_cur();
    if (restrict_mask & RES_NOTRAP) {
        ctl_error(CERR_PERMISSION);
        return;
    }
    if (!ctlsettrap(r.rmt_addr, r.lcl_inter, trap_type(restrict_mask), r.res_version))
        ctl_error(CERR_PERMISSION);
    ctl_flushpkt(0);
}

void unset_trap(recvbuf* /*rbufp*/, int restrict_mask) {
    ctl_reply& r = ctl_cur();
    if (!ctlclrtrap(r.rmt_addr, r.lcl_inter, trap_type(restrict_mask))) ctl_error(CERR_BADASSOC);
    ctl_flushpkt(0);
}

// ---- events ----

void report_event(int err, peer* p, const char* str) {
    char statstr[256];
    if (p == nullptr) {
        if (ctl_sys_last_event != static_cast<uint8_t>(err)) ctl_sys_num_events = 0;
        if (ctl_sys_num_events >= CTL_MAX_NEVENTS) return;
        ctl_sys_last_event = static_cast<uint8_t>(err);
        ++ctl_sys_num_events;
        std::snprintf(statstr, sizeof statstr, "0.0.0.0 %04x %02x %s", ctlsysstatus(), err,
                      eventstr(err));
        append_text(statstr, str);
        if (ntp_syslogmask & NLOG_SYSEVENT) msyslog(LOG_INFO, "%s", statstr);
    } else {
        // A repeated association event clears the counter; different
        // events count up.
        const auto errlast = static_cast<uint8_t>(err & ~PEER_EVENT);
        if (p->last_event == errlast) p->num_events = 0;
        if (p->num_events >= CTL_MAX_NEVENTS) return;
        p->last_event = errlast;
        ++p->num_events;
        if (!event_allowed(err)) return;
        const char* src =
            is_refclock_addr(&p->srcadr) ? refnumtoa(&p->srcadr) : socktoa(&p->srcadr);
        std::snprintf(statstr, sizeof statstr, "%s %04x %02x %s", src, ctlpeerstatus(p), err,
                      eventstr(err));
        append_text(statstr, str);
        if (ntp_syslogmask & NLOG_PEEREVENT) msyslog(LOG_INFO, "%s", statstr);
    }
    record_proto_stats(statstr);
    if (debug > 0) mprintf("event at %lu %s\n", current_time, statstr);
    if (num_ctl_traps <= 0) return;
    send_trap_message(err, p);
}

int mprintf_event(int evcode, peer* p, const char* fmt, ...) {
    char msg[512];
    va_list ap;
    va_start(ap, fmt);
    const int rc = mvsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    report_event(evcode, p, msg);
    return rc;
}

void init_control_traps() {
    for (ctl_trap& tp : ctl_traps)
        tp = ctl_trap{};
    num_ctl_traps = 0;
    for (event_gate& g : packet_event_gates)
        g = event_gate{};
}
