// The second processing and time-code decoding of the WWV/WWVH driver: for
// now the least that keeps the rest of the driver whole (no data bits, no
// time code, no radio, the gain left as it is).
#include "refclock/refclock_wwv.h"

void wwv_epoch(peer* /*p*/) {}

void wwv_rsec(peer* /*p*/, double /*bit*/) {}

void wwv_clock(peer* /*p*/) {}

int wwv_qsy(peer* /*p*/, int /*chan*/) {
    return 0;
}

void wwv_gain(peer* /*p*/) {}
