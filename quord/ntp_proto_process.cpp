// Packet processing: a reply that reception has matched to an association
// and authenticated becomes the association's header values and one sample
// of offset, delay and dispersion for the clock filter.
#include <algorithm>
#include <cmath>

#include "autokey.h"
#include "control_server.h"
#include "ntp_io.h"
#include "ntp_loopfilter.h"
#include "ntp_proto.h"
#include "ntp_proto_select.h"
#include "ntp_proto_settings.h"
#include "ntp_util.h"
#include "quor/control_message.h"
#include "quor/fixed_point.h"
#include "quor/globals.h"
#include "quor/msyslog.h"

namespace {

constexpr int BURST_MAX = FILTER_STAGES; // samples in a burst at most
constexpr int IBURST_AFTER_FIRST = 5;    // packets still to come in an initial burst
constexpr double XLEAVE_MAX = 1.0;       // largest interleaved delay accepted, s

double seconds_between(lfp later, lfp earlier) {
    lfp d = later;
    lfp_sub(d, earlier);
    return lfp_to_double(d);
}

struct sample {
    double offset;
    double delay;
};

void start_burst(peer* p) {
    if (p->retry <= 0) return;
    p->retry = 0;
    if (p->reach != 0) {
        const int span = std::clamp(p->hpoll - p->minpoll, 0, 3); // 2^3 = BURST_MAX
        p->burst_left = std::min(1 << span, BURST_MAX) - 1;
    } else {
        p->burst_left = IBURST_AFTER_FIRST;
    }
    if (p->burst_left > 0) p->nextdate = static_cast<uint32_t>(current_time);
}

// The header tests; true when the packet may give a sample.
bool header_ok(peer* p, uint8_t leap) {
    if (leap == LEAP_NOTINSYNC || p->stratum < sys_floor || p->stratum >= sys_ceiling)
        p->flash |= PKT_TEST_STRATUM;
    if (p->rootdelay / 2 + p->rootdisp >= MAXDISPERSE) p->flash |= PKT_TEST_HEADER;
    if ((p->flash & PKT_TEST_MASK) == 0) return true;
    ++p->seldisp;
    if (debug) mprintf("packet: flash header %04x\n", p->flash);
    return false;
}

// Interleaved symmetric mode: the transmit time stamp of our previous
// packet came back in this one.
bool interleaved_symmetric(peer* p, const pkt& pk, sample& s) {
    const double t34 = seconds_between(pk.xmt, p->dst);
    const double t21 = seconds_between(pk.rec, p->flip > 0 ? p->borg : p->aorg);
    s.delay = t21 - t34;
    s.offset = (t21 + t34) / 2;
    if (s.delay < 0 || s.delay > XLEAVE_MAX) {
        mprintf_event(PEVNT_XERR, p, "t21 %.6f t34 %.6f", t21, t34);
        return false;
    }
    return true;
}

bool broadcast(peer* p, const pkt& pk, sample& s) {
    double offset;
    if (p->assoc_flags & FLAG_XB) {
        const double t34 = seconds_between(pk.org, p->aorg);
        const double t21 = seconds_between(pk.org, p->borg);
        p->aorg = pk.xmt;
        p->borg = p->dst;
        if (t34 < 0 || t34 > XLEAVE_MAX) {
            mprintf_event(PEVNT_XERR, p, "offset %.6f delay %.6f", t21, t34);
            return false;
        }
        offset = t21;
        p->xleave = t34;
    } else {
        offset = seconds_between(pk.xmt, p->dst);
    }
    // The first broadcast after the client volley measures the delay.
    if (p->assoc_flags & FLAG_BC_VOL) {
        p->assoc_flags &= ~FLAG_BC_VOL;
        p->delay = 2 * std::fabs(p->offset - offset);
    }
    s.delay = p->delay;
    s.offset = offset + s.delay / 2;
    return true;
}

void basic(const peer* p, const pkt& pk, sample& s) {
    const double t34 = seconds_between(pk.xmt, p->dst);
    const double t21 = seconds_between(pk.rec, pk.org);
    s.delay = std::fabs(t21 - t34);
    s.offset = (t21 + t34) / 2;
}

// The client volley of a broadcast client ends once the server is close
// enough (and, with Autokey, every Autokey value is in).
void end_calibration(peer* p) {
    if (!(p->assoc_flags & FLAG_BC_VOL) || p->hmode != MODE_CLIENT) return;
    if (peer_unfit(p) & PEER_TEST_DIST) return;
    if (!(p->assoc_flags & FLAG_SKEY) || (p->crypto & AK_PEER_FLAGS) == AK_PEER_FLAGS)
        p->hmode = MODE_BCLIENT;
}

} // namespace

void process_packet(peer* p, pkt* pk, unsigned int /*len*/) {
    ++sys_processed;
    ++p->processed;

    const double p_del = pk->rootdelay / SFP_SCALE; // unsigned 16.16
    const double p_disp = pk->rootdisp / SFP_SCALE;
    const uint8_t leap = PKT_LEAP(pk->leap_version_mode);
    const uint8_t stratum = PKT_TO_STRATUM(pk->stratum);
    record_raw_stats(&p->srcadr, p->dstadr != nullptr ? &p->dstadr->sin : nullptr, &pk->org,
                     &pk->rec, &pk->xmt, &p->dst, leap, PKT_VERSION(pk->leap_version_mode),
                     PKT_MODE(pk->leap_version_mode), stratum, pk->ppoll, pk->precision, p_del,
                     p_disp, pk->refid);

    p->leap = leap;
    p->stratum = std::min(stratum, STRATUM_UNSPEC);
    p->pmode = PKT_MODE(pk->leap_version_mode);
    p->precision = pk->precision;
    p->rootdelay = p_del;
    p->rootdisp = p_disp;
    p->refid = pk->refid;
    p->reftime = pk->reftime;

    start_burst(p);
    poll_update(p, p->hpoll);

    if (!header_ok(p, leap)) return;

    if (p->reach == 0) {
        report_event(PEVNT_REACH, p, nullptr);
        p->timereach = static_cast<uint32_t>(current_time);
    }
    p->reach |= 1;

    sample s{};
    if (p->flip != 0) {
        if (!interleaved_symmetric(p, *pk, s)) return;
    } else if (p->pmode == MODE_BROADCAST) {
        if (!broadcast(p, *pk, s)) return;
    } else {
        basic(p, *pk, s);
    }

    const double precision = std::ldexp(1.0, sys_precision);
    s.delay = std::max(s.delay, precision);
    const double disp = precision + std::ldexp(1.0, p->precision) + clock_phi * s.delay;
    clock_filter(p, s.offset + p->bias, s.delay, disp);

    end_calibration(p);
}
