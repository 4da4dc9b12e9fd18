// The protocol's settings, the start state of the system variables, the
// clock precision and the protocol counter reset.
#include "ntp_proto_settings.h"

#include <syslog.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "autokey.h"
#include "ntp_io.h"
#include "ntp_loopfilter.h"
#include "ntp_monitor.h"
#include "ntp_proto.h"
#include "ntp_proto_select.h"
#include "quor/fixed_point.h"
#include "quor/globals.h"
#include "quor/msyslog.h"
#include "quor/ntp_packet.h"
#include "quor/systime.h"

// Applies configuration items to the protocol's variables, sets their start values, and finds the
// clock's tick and precision by reading the clock repeatedly. proto_config takes one item at a
// time, while init_proto sets the system variables to an unsynchronized start and calls
// measure_precision. That order matters inside the measurement too: fuzz and truncation are
// switched off, the tick is measured, and only then is the precision derived from it.
proto_settings_state proto_settings;

namespace {

constexpr double MINSTEP = 20e-9;   // smallest clock change counted, s
constexpr int MINCHANGES = 12;      // changes needed to measure the tick
// At 20 ns a reading this is one second of reading.
constexpr long MAXLOOPS = 50000000; // readings at most: 1 / MINSTEP

// Integer settings come as doubles; truncate toward zero without overflow.
int dvalue_to_int(double d) {
    // NaN is the one value unequal to itself; it would pass through the clamp, and converting it
    // to int is undefined.
    if (!(d == d)) return 0;
    // 3.9 gives 3, -3.9 gives -3, and 1e12 gives 2147483647.
    return static_cast<int>(std::clamp(d, -2147483648.0, 2147483647.0));
}

int flag_of(unsigned long value) {
    return value != 0 ? 1 : 0;
}

// With orphwait at 1000 and the wait raised from 300 to 500, it moves to 1200. The signed
// arithmetic lets a large cut come out negative and be caught. sys_orphwait changes last because
// the formula needs its old value.
void set_orphwait(int new_wait) {
    // The pending wait moves by the change; it never goes below zero.
    const long long moved = static_cast<long long>(orphwait) - sys_orphwait + new_wait;
    orphwait = moved > 0 ? static_cast<unsigned long>(moved) : 0;
    sys_orphwait = new_wait;
}

void set_bclient(unsigned long value) {
    sys_bclient = flag_of(value);
    if (sys_bclient)
        io_setbclient();
    else
        io_unsetbclient();
}

} // namespace

// Replaces the whole state, so whatever was stored in proto_settings before is lost; call it ahead
// of configuration.
void init_proto_settings() {
    proto_settings = proto_settings_state{};
}

// The item decides which argument counts: value for switches, dvalue for numbers, svalue for
// multicast addresses. The other arguments are ignored.
void proto_config(int item, unsigned long value, double dvalue, sockaddr_u* svalue) {
    if (debug >= 2) mprintf("proto_config: code %d value %lu dvalue %lf\n", item, value, dvalue);
    switch (item) {
    case PROTO_BROADCLIENT:
        set_bclient(value);
        break;
    case PROTO_AUTHENTICATE:
        sys_authenticate = flag_of(value);
        break;
    case PROTO_BROADDELAY:
        sys_bdelay = dvalue;
        break;
    case PROTO_MULTICAST_ADD:
        if (svalue != nullptr) io_multicast_add(svalue);
        // Joining a group turns the client flag on directly, without io_setbclient.
        sys_bclient = 1;
        break;
    case PROTO_MULTICAST_DEL:
        if (svalue != nullptr) io_multicast_del(svalue);
        break;
    case PROTO_NTP:
        ntp_enable = flag_of(value);
        break;
    case PROTO_KERNEL:
        select_loop(flag_of(value));
        break;
    case PROTO_MONITOR:
        if (value)
            mon_start(1);
        else
            mon_stop(1);
        break;
    case PROTO_FILEGEN:
        stats_control = flag_of(value);
        break;
    case PROTO_PPS:
        pps_enable = flag_of(value);
        break;
    case PROTO_CAL:
        cal_enable = flag_of(value);
        break;
    case PROTO_MINCLOCK:
        sys_minclock = dvalue_to_int(dvalue);
        break;
    case PROTO_MAXCLOCK:
        sys_maxclock = dvalue_to_int(dvalue);
        break;
    case PROTO_MINSANE:
        sys_minsane = dvalue_to_int(dvalue);
        break;
    case PROTO_FLOOR:
        sys_floor = dvalue_to_int(dvalue);
        break;
    case PROTO_CEILING:
        sys_ceiling = dvalue_to_int(dvalue);
        break;
    case PROTO_COHORT:
        sys_cohort = dvalue_to_int(dvalue);
        break;
    // Accepted without effect, so that it does not reach the unsupported notice below.
    case PROTO_CALLDELAY:
        break;
    case PROTO_MINDISP:
        sys_mindisp = dvalue;
        break;
    case PROTO_MAXDIST:
        sys_maxdist = dvalue;
        break;
    case PROTO_BEACON:
        sys_beacon = dvalue_to_int(dvalue);
        break;
    case PROTO_ORPHAN:
        sys_orphan = dvalue_to_int(dvalue);
        break;
    case PROTO_ORPHWAIT:
        // Goes through the helper because a wait already running has to move as well.
        set_orphwait(dvalue_to_int(dvalue));
        break;
    case PROTO_MODE7:
        ntp_mode7 = flag_of(value);
        break;
    default:
        msyslog(LOG_NOTICE, "proto: unsupported option %d", item);
        break;
    }
}

void init_proto() {
    // In NTP, leap 3 and stratum 16 mean not synchronized; clock_verdict clears the leap state on
    // the first slewed result.
    sys_leap = 3;
    sys_stratum = 16;
    sys_refid = refid_of_text("INIT");
    sys_peer = nullptr;
    sys_rootdelay = sys_rootdisp = 0;
    sys_reftime = lfp{};
    sys_jitter = 0;

    measure_precision();
    lfp dummy{};
    get_systime(&dummy);

    sys_survivors = 0;
    sys_manycastserver = 0;
    sys_bclient = 0;
    sys_bdelay = 0;
    sys_authenticate = 1;
    sys_stattime = current_time;
    // A negative wait converted to unsigned would become enormous, so it counts as none.
    orphwait = current_time + static_cast<unsigned long>(std::max(sys_orphwait, 0));

    proto_clr_stats();

    // Steps of 32: 0, 32, 64 and so on. Index 7 gives 224, the last that fits in a uint8_t.
    // sys_ttlmax is the last index, not a count.
    for (int i = 0; i < MAX_TTL; i++)
        sys_ttl[i] = static_cast<uint8_t>(32 * i);
    sys_ttlmax = MAX_TTL - 1;
    pps_enable = 0;
    stats_control = 1;
}

void proto_clr_stats() {
    // Marks the start of the period that the counters cover.
    sys_stattime = current_time;
    sys_received = 0;
    sys_processed = 0;
    sys_newversion = 0;
    sys_oldversion = 0;
    sys_declined = 0;
    sys_restricted = 0;
    sys_badlength = 0;
    sys_badauth = 0;
    sys_limitrejected = 0;
    sys_kodsent = 0;
}

// Fuzz and truncation must be off first, or the measurement would see them and not the bare clock.
// measured_tick must be stored before set_sys_tick_precision, which compares against it.
void measure_precision() {
    set_sys_fuzz(0);
    trunc_os_clock = 0;
    measured_tick = measure_tick_fuzz();
    set_sys_tick_precision(measured_tick);
    msyslog(LOG_INFO, "proto: precision = %.3f usec (%d)", sys_tick * 1e6, sys_precision);
    if (sys_fuzz < sys_tick) msyslog(LOG_NOTICE, "proto: fuzz beneath %.3f usec", sys_fuzz * 1e6);
}

// Reads the clock until it has moved MINCHANGES times and takes the smallest move as the tick.
// Fewer than 12 readings can never succeed; on failure neither the fuzz nor *tick_out is written.
bool measure_tick_fuzz_within(long max_reads, double* tick_out) {
    double tick = 1.0;
    long repeats = 0;
    long max_repeats = 0;
    int changes = 0;
    lfp last{};
    get_systime(&last);
    for (long i = 0; i < max_reads && changes < MINCHANGES; i++) {
        lfp val{};
        get_systime(&val);
        lfp ldiff = val;
        lfp_sub(ldiff, last);
        // Each reading is compared with the one just before it, so moves below MINSTEP count as
        // repeats and do not add up.
        last = val;
        // Signed: a clock that went back is no change.
        const double diff = lfp_to_double(ldiff);
        if (diff > MINSTEP) {
            // The longest run of unchanged readings tells how many readings fit in one tick.
            max_repeats = std::max(repeats, max_repeats);
            repeats = 0;
            changes++;
            tick = std::min(diff, tick);
        } else {
            repeats++;
        }
    }
    if (changes < MINCHANGES) {
        msyslog(LOG_ERR, "Fatal error: precision could not be measured (MINSTEP too large?)");
        return false;
    }
    // A 1 ms tick with at most 200 repeats gives a fuzz of 5 us, about the time of one reading.
    // Without repeats each reading already outlasts a tick, and the smallest move is used itself.
    set_sys_fuzz(max_repeats == 0 ? tick : tick / static_cast<double>(max_repeats));
    *tick_out = tick;
    return true;
}

double measure_tick_fuzz() {
    double tick = 0;
    if (!measure_tick_fuzz_within(MAXLOOPS, &tick)) std::exit(1);
    return tick;
}

// A rejected tick leaves sys_tick and sys_precision unchanged.
void set_sys_tick_precision(double tick) {
    if (tick > 1.0) {
        msyslog(LOG_ERR, "unsupported tick %.3f > 1s ignored", tick);
        return;
    }
    // A tick of zero or less (or NaN) cannot be a clock tick.
    if (!(tick >= measured_tick) || !(tick > 0)) {
        msyslog(LOG_ERR, "proto: tick %.3f less than measured tick %.3f, ignored", tick,
                measured_tick);
        return;
    }
    // Passing the measured tick itself does not start truncation; only a coarser one does.
    if (tick > measured_tick) {
        trunc_os_clock = 1;
        msyslog(LOG_NOTICE, "proto: truncating system clock to multiples of %.9f", tick);
    }
    sys_tick = tick;
    int i = 0;
    // Doubles until above 1, counting the power of two. A tick of 1 us reaches 1.048576 after 20
    // doublings and gives -20. The loop ends because the tick is known to be positive.
    while (tick <= 1.0) {
        tick *= 2;
        i--;
    }
    // Picks the nearer power: 1.5 us reaches 1.572864, which is 0.57 above 1 while its half is
    // only 0.21 below, so -20 becomes -19.
    if (tick - 1.0 > 1.0 - tick / 2) i++;
    sys_precision = static_cast<int8_t>(i);
}

// Follows strcmp in returning 0 for a match. An absent or empty group matches everything;
// otherwise it must equal our own group name or the given ident, and either may be null.
int group_test(const char* grp, const char* ident) {
    if (grp == nullptr || grp[0] == '\0') return 0;
    if (sys_groupname != nullptr && std::strcmp(grp, sys_groupname) == 0) return 0;
    if (ident != nullptr && std::strcmp(grp, ident) == 0) return 0;
    return 1;
}
