// Poll control: the host poll exponent and next transmission time of an
// association, its restart with a kiss code, and the end of its Autokey
// key list.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <openssl/bn.h>
#include <openssl/evp.h>

#include "autokey.h"
#include "ntp_monitor.h"
#include "ntp_proto.h"
#include "ntp_proto_select.h"
#include "ntp_proto_xmit.h"
#include "quor/authkeys.h"
#include "quor/globals.h"
#include "quor/msyslog.h"
#include "quor/ntp_packet.h"
#include "quor/ntp_random.h"
#include "quor/textconv.h"
#include "quord.h"

namespace {

// Decides when an association sends next and puts one back to its starting state. poll_update
// clamps the host poll exponent, then sets nextdate from the burst, the pending cmmd or the
// regular interval, with earliest_send as a floor against sending too often. peer_clear releases
// the Autokey data before it resets the transient fields, and both it and poll_update rely on
// key_expire to withdraw trust from listed keys.
constexpr long RANDPOLL_SCALE = 4096; // the random poll factor is (4096 + r) / 4096

// The earliest time the next packet may go: after the headway has drained
// below seven poll intervals, and never sooner than ntp_minpkt.
unsigned long earliest_send(const peer* p) {
    // Signed arithmetic lets an idle association go negative and fall back to ntp_minpkt. With
    // minpoll 6 and headway 500 the wait is 500 - 448 = 52 s.
    const long drain = static_cast<long>(p->headway) - 7L * (1L << p->minpoll);
    return current_time + static_cast<unsigned long>(std::max<long>(drain, ntp_minpkt));
}

uint32_t next_regular_poll(const peer* p, unsigned long earliest) {
    // Retries use the shortest interval, a reachable peer the shorter of its own and our exponent,
    // and an unreachable one ours alone.
    uint8_t poll = p->hpoll;
    if (p->retry > 0)
        poll = p->minpoll;
    else if (p->reach != 0)
        poll = std::min(p->ppoll, p->hpoll);
    unsigned long interval;
    if (p->assoc_flags & FLAG_REFCLOCK)
        interval = 1UL << poll;
    else
        interval = ((RANDPOLL_SCALE + (ntp_random() & 0xff)) << poll) / RANDPOLL_SCALE;
    unsigned long next = std::max(p->outdate + interval, earliest);
    // A headway above one minimum poll interval, 64 for minpoll 6, delays the packet a little more
    // so that the headway can shrink.
    if (p->headway > (1 << p->minpoll)) next += static_cast<unsigned long>(ntp_minpkt);
    return static_cast<uint32_t>(next);
}

} // namespace

void release_autokey(peer* p) {
    // Each pointer is nulled after its release, so calling this again is harmless: the free
    // functions used accept null.
    key_expire(p);
    value_free(&p->cookval);
    value_free(&p->recval);
    value_free(&p->encrypt);
    EVP_PKEY_free(p->pkey);
    BN_clear_free(p->iffval);
    p->pkey = nullptr;
    p->iffval = nullptr;
    std::free(p->subject);
    std::free(p->issuer);
    std::free(p->cmmd);
    p->subject = p->issuer = nullptr;
    p->cmmd = nullptr;
}

void poll_update(peer* p, uint8_t mpoll) {
    // The minimum is applied last, so it wins should minpoll exceed maxpoll.
    const uint8_t hpoll = std::max(p->minpoll, std::min(p->maxpoll, mpoll));
    // A key list is made for one poll interval, so a changed exponent makes it unusable; an
    // unchanged one keeps it.
    if ((p->assoc_flags & FLAG_SKEY) && hpoll != p->hpoll) key_expire(p);
    p->hpoll = hpoll;

    const unsigned long earliest = earliest_send(p);
    if (p->burst_left > 0) {
        // A burst packet already scheduled keeps its date; moving it at each call would push the
        // burst back repeatedly.
        if (p->nextdate > current_time) return;
        p->nextdate =
            static_cast<uint32_t>(p->assoc_flags & FLAG_REFCLOCK ? current_time + 1 : earliest);
    } else if (p->cmmd != nullptr) {
        // A pending cmmd does not wait for the regular interval but goes at the earliest permitted
        // time.
        if (p->nextdate > current_time) {
            if (p->nextdate + static_cast<unsigned long>(ntp_minpkt) != earliest)
                p->nextdate = static_cast<uint32_t>(earliest);
        } else {
            p->nextdate = static_cast<uint32_t>(earliest);
        }
    } else {
        p->nextdate = next_regular_poll(p, earliest);
    }
    if (debug >= 2)
        mprintf("poll_update: at %lu %s poll %d burst %d retry %d head %d early %lu next %lu\n",
                current_time, socktoa(&p->srcadr), p->hpoll, p->burst_left, p->retry, p->headway,
                earliest, static_cast<unsigned long>(p->nextdate));
}

void peer_clear(peer* p, const char* ident) {
    release_autokey(p);

    // The assignment goes through the base class, so only the peer_transient part is reset and the
    // other fields of the association keep their values.
    static_cast<peer_transient&>(*p) = peer_transient{};

    p->ppoll = p->maxpoll;
    p->hpoll = p->minpoll;
    p->dispersion = MAXDISPERSE;
    // hpoll has to be set by now, because the distance limit in peer_unfit depends on it.
    p->flash = static_cast<uint32_t>(peer_unfit(p));
    p->jitter = std::ldexp(1.0, sys_precision);
    if (p->assoc_flags & FLAG_XLEAVE) p->flip = 1;
    // With every stage at MAXDISPERSE, clock_filter counts none as usable until real samples
    // replace them.
    for (int i = 0; i < NTP_SHIFT; ++i) {
        p->filter_order[i] = static_cast<uint8_t>(i);
        p->filtdisp[i] = MAXDISPERSE;
    }
    if (!(p->assoc_flags & FLAG_REFCLOCK)) {
        p->leap = LEAP_NOTINSYNC;
        p->stratum = STRATUM_UNSPEC;
        p->refid = refid_of_text(ident);
    }

    p->update = p->outdate = p->nextdate = static_cast<uint32_t>(current_time);
    // At startup each new association begins a second after the one before, which avoids a flood
    // of packets. Later a random delay is used, 0 to 5 s for minpoll 6; the test for zero guards
    // the remainder operation.
    if (initializing)
        p->nextdate += static_cast<uint32_t>(peer_associations);
    else if (p->hmode == MODE_PASSIVE)
        p->nextdate += static_cast<uint32_t>(ntp_minpkt);
    else if (p->minpoll > 0)
        p->nextdate += static_cast<uint32_t>(ntp_random() % p->minpoll);
    p->refresh = static_cast<uint32_t>(current_time + (1UL << NTP_REFRESH));

    if (debug >= 1)
        mprintf("peer_clear: at %ld next %ld associd %d refid %s\n",
                static_cast<long>(current_time), static_cast<long>(p->nextdate), p->associd, ident);
}

void key_expire(peer* p) {
    if (p->keylist != nullptr) {
        // keynumber is the index of the last key still listed; a list never
        // holds more than NTP_MAXSESSION keys.
        const int last = std::min(p->keynumber, NTP_MAXSESSION - 1);
        // Trust must be withdrawn before the list is freed, or the keys would stay accepted with
        // nothing left to name them. A keynumber of 4 covers the five entries 0 to 4.
        for (int i = 0; i <= last; ++i)
            authtrust(p->keylist[i], 0);
        std::free(p->keylist);
        p->keylist = nullptr;
    }
    // This part also runs without a key list, so the signed value and FLAG_ASSOC never outlive the
    // keys.
    value_free(&p->sndval);
    p->keynumber = 0;
    p->assoc_flags &= ~FLAG_ASSOC;
    if (debug >= 1) mprintf("key_expire: at %lu associd %d\n", current_time, p->associd);
}
