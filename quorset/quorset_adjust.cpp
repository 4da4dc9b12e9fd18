// quorset's one adjustment of the clock: a step or a slew by the selected
// server's offset.
#include <cstdio>
#include <cstdlib>

#include "quor/clock_iface.h"
#include "quor/globals.h"
#include "quor/msyslog.h"
#include "quor/systime.h"
#include "quor/textconv.h"
#include "quorset.h"

namespace quorset {

namespace {

constexpr uint64_t kSixteenth = uint64_t{1} << 28; // 1/16 s as an lfp

bool wants_step(const server_rec& s) {
    if (opts.always_step) return true;
    if (opts.never_step) return false;
    const int64_t so = s.soffset;
    return (so < 0 ? -so : so) >= CLOCK_ADJ;
}

} // namespace

int l_adj_systime(lfp offset) {
    const bool negative = lfp_is_neg(offset);
    uint64_t a = lfp_to_u64(offset);
    if (negative) a = ~a + 1;
    // The slew goes half as far again, the addition at most 1/16 s.
    uint64_t extra = a >> 1;
    if ((extra >> 32) != 0 || (extra & 0xFFFFFFFFu) > kSixteenth) extra = kSixteenth;
    const uint64_t slew = a + extra;

    timeval tv{};
    tv.tv_sec = time_t(slew >> 32);
    tv.tv_usec = long(((slew & 0xFFFFFFFFu) * 1000000 + 0x80000000u) >> 32);
    if (tv.tv_usec == 1000000) {
        ++tv.tv_sec;
        tv.tv_usec = 0;
    }
    if (negative) {
        tv.tv_sec = -tv.tv_sec;
        tv.tv_usec = -tv.tv_usec;
    }
    // A slew of whole seconds is still a slew.
    if ((tv.tv_sec != 0 || tv.tv_usec != 0) && debug == 0) {
        if (sys_clock_iface().adjtime(&tv, nullptr) < 0) {
            msyslog(LOG_ERR, "Can't adjust the time of day: %m");
            std::exit(1);
        }
    }
    return 1;
}

int l_step_systime(lfp offset) {
    if (debug) return 1;
    return step_systime(lfp_to_double(offset));
}

int clock_adjust() {
    for (const auto& s : run.sys_servers)
        clock_filter(*s);
    server_rec* best = clock_select();
    if (debug || opts.simple_query) {
        for (const auto& s : run.sys_servers)
            printserver(*s, stdout);
    }
    if (best == nullptr) {
        msyslog(LOG_ERR, "no server suitable for synchronization found");
        return 1;
    }
    const char* offset_text = mfptoa(best->offset.seconds, best->offset.fraction, 6);
    if (wants_step(*best)) {
        // A step that failed was logged by the library; it is no success.
        if (!opts.simple_query && !debug && !l_step_systime(best->offset)) return 1;
        msyslog(LOG_NOTICE, "step time server %s offset %s sec", socktoa(&best->addr), offset_text);
    } else {
        if (!opts.simple_query) l_adj_systime(best->offset);
        msyslog(LOG_NOTICE, "adjust time server %s offset %s sec", socktoa(&best->addr),
                offset_text);
    }
    return 0;
}

} // namespace quorset
