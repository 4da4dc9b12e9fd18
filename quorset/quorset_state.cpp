// The module state of quorset and its reset.
#include "quorset.h"

#include "quor/recvbuff.h"

namespace quorset {

quorset_settings opts;
quorset_run run;
volatile sig_atomic_t alarm_flag = 0;
packet_sender_fn packet_sender = sendpkt;

void init_quorset() {
    opts = quorset_settings{};
    run = quorset_run{};
    alarm_flag = 0;
    packet_sender = sendpkt;
}

sfp lfp_to_sfp_saturated(lfp v) {
    const auto q = int64_t(lfp_to_u64(v));
    // 16.16 holds -32768 s up to just below 32768 s.
    if (q >= (int64_t{32768} << 32)) return INT32_MAX;
    if (q < -(int64_t{32768} << 32)) return INT32_MIN;
    return sfp(q >> 16);
}

int64_t precision_to_sfp(int precision) {
    if (precision <= 0) return -precision >= 17 ? 0 : int64_t{65536} >> -precision;
    // A precision above 0 (coarser than a second) is only seen from a
    // hostile or broken server: bounded so that sums stay in range.
    return int64_t{65536} << (precision > 14 ? 15 : precision);
}

} // namespace quorset
