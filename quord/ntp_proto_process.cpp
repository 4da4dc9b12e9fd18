// Packet processing: a reply matched to an association becomes one sample
// of offset, delay and dispersion; the clock filter keeps the last eight
// and picks the best.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "ntp_io.h"
#include "ntp_loopfilter.h"
#include "ntp_peer.h"
#include "ntp_proto.h"
#include "ntp_proto_select.h"
#include "ntp_proto_settings.h"
#include "ntp_util.h"
#include "placeholders.h"
#include "quor/fixed_point.h"
#include "quor/globals.h"
#include "quor/msyslog.h"
#include "quor/textconv.h"

namespace {

constexpr int PEVNT_REACH = 0x84;
constexpr int PEVNT_POPCORN = 0x8d;
constexpr int PEVNT_XLEAVE = 0x8e;
constexpr double POPCORN_GATE = 3.0;   // jitters a spike must exceed
constexpr uint32_t CRYPTO_STATE_ALL = 0x7f00; // every Autokey state flag

// Seconds from b to a, through 64-bit fixed point.
double diff(lfp a, lfp b)
{
    lfp d = a;
    lfp_sub(d, b);
    return lfp_to_double(d);
}

double fp_seconds(uint32_t v)
{
    return static_cast<double>(v) / 65536.0;
}

double log2_seconds(int exponent)
{
    return std::ldexp(1.0, exponent);
}

} // namespace

void process_packet(peer *p, pkt *pkt, unsigned int /*len*/)
{
    ++sys_processed;
    ++p->processed;

    const double p_del = fp_seconds(pkt->rootdelay);
    const double p_disp = fp_seconds(pkt->rootdisp);
    const uint8_t leap = PKT_LEAP(pkt->li_vn_mode);
    const uint8_t stratum = PKT_TO_STRATUM(pkt->stratum);
    record_raw_stats(&p->srcadr, p->dstadr != nullptr ? &p->dstadr->sin : nullptr, &pkt->org,
                     &pkt->rec, &pkt->xmt, &p->dst, leap, PKT_VERSION(pkt->li_vn_mode),
                     PKT_MODE(pkt->li_vn_mode), stratum, pkt->ppoll, pkt->precision, p_del, p_disp,
                     pkt->refid);

    p->leap = leap;
    p->stratum = std::min(stratum, STRATUM_UNSPEC);
    p->pmode = PKT_MODE(pkt->li_vn_mode);
    p->precision = pkt->precision;
    p->rootdelay = p_del;
    p->rootdisp = p_disp;
    p->refid = pkt->refid;
    p->reftime = pkt->reftime;

    // A reply to a poll that may start a burst starts it now.
    if (p->retry > 0) {
        p->retry = 0;
        if (p->reach != 0) {
            const int shift = std::max(0, p->hpoll - p->minpoll);
            p->burst_left = (shift >= 3 ? 8 : 1 << shift) - 1;
        } else {
            p->burst_left = 5;
        }
        if (p->burst_left > 0)
            p->nextdate = static_cast<uint32_t>(current_time);
    }
    poll_update(p, p->hpoll);

    if (leap == LEAP_NOTINSYNC || stratum < sys_floor || stratum >= sys_ceiling)
        p->flash |= PKT_TEST_STRATUM;
    if (p_del / 2 + p_disp >= MAXDISPERSE)
        p->flash |= PKT_TEST_HEADER;
    if (p->flash & PKT_TEST_MASK) {
        ++p->seldisp;
        if (debug >= 1)
            mprintf("packet: flash header %04x\n", p->flash);
        return;
    }

    if (p->reach == 0) {
        report_event(PEVNT_REACH, p, nullptr);
        p->timereach = static_cast<uint32_t>(current_time);
    }
    p->reach |= 1;

    const lfp t1 = pkt->org, t2 = pkt->rec, t3 = pkt->xmt, t4 = p->dst;
    double offset = 0, delay = 0;
    if (p->flip != 0) {
        const double t34 = diff(t3, t4);
        const double t21 = diff(t2, p->flip > 0 ? p->borg : p->aorg);
        delay = t21 - t34;
        offset = (t21 + t34) / 2;
        if (delay < 0 || delay > 1) {
            mprintf_event(PEVNT_XLEAVE, p, "t21 %.6f t34 %.6f", t21, t34);
            return;
        }
    } else if (p->pmode == MODE_BROADCAST) {
        if (p->assoc_flags & FLAG_XB) {
            const double t34 = diff(t1, p->aorg);
            const double t21 = diff(t1, p->borg);
            p->aorg = t3;
            p->borg = p->dst;
            if (t34 < 0 || t34 > 1) {
                mprintf_event(PEVNT_XLEAVE, p, "offset %.6f delay %.6f", t21, t34);
                return;
            }
            offset = t21;
            p->xleave = t34;
        } else {
            offset = diff(t3, t4);
        }
        if (p->assoc_flags & FLAG_BC_VOL) {
            p->assoc_flags &= ~FLAG_BC_VOL;
            p->delay = 2 * std::fabs(p->offset - offset);
        }
        delay = p->delay;
        offset += delay / 2;
    } else {
        const double t34 = diff(t3, t4);
        const double t21 = diff(t2, t1);
        delay = std::fabs(t21 - t34);
        offset = (t21 + t34) / 2;
    }

    const double precision = log2_seconds(sys_precision);
    delay = std::max(delay, precision);
    const double dispersion = precision + log2_seconds(p->precision) + clock_phi * delay;
    clock_filter(p, offset + p->bias, delay, dispersion);

    // A calibrated broadcast client stops polling.
    if ((p->assoc_flags & FLAG_BC_VOL) && p->hmode == MODE_CLIENT &&
        !(peer_unfit(p) & PEER_TEST_DIST)) {
        if (!(p->assoc_flags & FLAG_SKEY) || (p->crypto & CRYPTO_STATE_ALL) == CRYPTO_STATE_ALL)
            p->hmode = MODE_BCLIENT;
    }
}

void clock_filter(peer *p, double sample_offset, double sample_delay, double sample_disp)
{
    const int n = p->filter_nextpt;
    p->filtoffset[n] = sample_offset;
    p->filtdelay[n] = sample_delay;
    p->filtdisp[n] = sample_disp;
    p->filter_epoch[n] = static_cast<uint32_t>(current_time);
    p->filter_nextpt = (n + 1) % FILTER_STAGES;

    const double age = clock_phi * static_cast<double>(current_time - p->update);
    p->update = static_cast<uint32_t>(current_time);
    const filter_stages st{p->filtoffset, p->filtdelay, p->filtdisp, p->filter_epoch, p->filter_nextpt};
    const filter_pass fp = filter_rank(st, p->update, age, allan_xpt, freq_cnt == 0, sys_maxdist);

    std::copy(std::begin(fp.order), std::end(fp.order), p->filter_order);
    p->dispersion = fp.dispersion;
    if (fp.m == 0) {
        p->jitter = fp.jitter;
        clock_select();
        return;
    }

    const int k = fp.order[0];
    const double etemp = std::fabs(p->offset - p->filtoffset[k]);
    p->offset = p->filtoffset[k];
    p->delay = p->filtdelay[k];
    double jitter = fp.jitter;
    if (fp.m > 1)
        jitter /= fp.m - 1;
    p->jitter = std::max(std::sqrt(jitter), log2_seconds(sys_precision));

    if (p->dispersion < sys_maxdist && p->filtdisp[k] < sys_maxdist &&
        etemp > POPCORN_GATE * p->jitter &&
        static_cast<double>(p->filter_epoch[k] - p->epoch) < 2.0 * log2_seconds(p->hpoll)) {
        mprintf_event(PEVNT_POPCORN, p, "%.6f s", etemp);
        return;
    }
    if (p->filter_epoch[k] <= p->epoch) {
        if (debug >= 2)
            mprintf("clock_filter: old sample %lu\n",
                    static_cast<unsigned long>(current_time - p->filter_epoch[k]));
        return;
    }
    p->epoch = p->filter_epoch[k];
    record_peer_stats(&p->srcadr, ctlpeerstatus(p), p->offset, p->delay, p->dispersion, p->jitter);
    if (debug >= 1)
        mprintf("clock_filter: n %d off %.6f del %.6f dsp %.6f jit %.6f\n", fp.m, p->offset, p->delay,
                p->dispersion, p->jitter);
    if (p->burst_left == 0 || sys_leap == LEAP_NOTINSYNC)
        clock_select();
}
