// Stands in for transmission and poll control until they exist: nothing is
// polled; an association restarts into its unsynchronized state.
#include <cstddef>
#include <cstring>

#include "ntp_proto.h"
#include "placeholders.h"
#include "quor/globals.h"

int peer_quorset;
double sys_authdelay;

void peer_clear(peer *p, const char *ident)
{
    // The volatile part runs from the Autokey state up to `update`.
    auto *base = reinterpret_cast<unsigned char *>(p);
    std::memset(base + offsetof(peer, lastreq), 0, offsetof(peer, update) - offsetof(peer, lastreq));
    p->ppoll = p->maxpoll;
    p->hpoll = p->minpoll;
    p->dispersion = 16.0;
    for (int i = 0; i < NTP_SHIFT; ++i) {
        p->filter_order[i] = static_cast<uint8_t>(i);
        p->filtdisp[i] = 16.0;
    }
    if (p->assoc_flags & FLAG_XLEAVE)
        p->flip = 1;
    if (!(p->assoc_flags & FLAG_REFCLOCK)) {
        p->leap = LEAP_NOTINSYNC;
        p->stratum = STRATUM_UNSPEC;
        std::memcpy(&p->refid, ident, 4);
    }
    p->update = p->outdate = p->nextdate = static_cast<uint32_t>(current_time);
}

void poll_update(peer * /*p*/, uint8_t /*mpoll*/) {}
