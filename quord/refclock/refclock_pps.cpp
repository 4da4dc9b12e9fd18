// The RFC 2783 calls over this system's PPS sources, and the framework's
// PPS helpers.
#include "refclock/refclock_pps.h"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <new>

#include "ntp_loopfilter.h"
#include "ntp_peer.h"
#include "ntp_proto_select.h"
#include "quor/globals.h"
#include "quor/msyslog.h"
#include "quor/ntp_packet.h"
#include "refclock/refclock_driver.h"
#include "refclock/refclock_filter.h"

namespace {

// Implements the PPS calls on handles that pair an edge source with its parameters, and builds on
// them the helpers that turn pulses into clock samples. A driver's pps_state carries the handle,
// the parameters and the last edge between calls, and refclock_ppsapi must fill in the handle
// first. refclock_pps then sets the parameters itself once the system is synchronized, fetches the
// latest edge and stores it unless it was seen before. refclock_ppsrelate uses the same fetch to
// move a time code's receive time onto an edge.
constexpr int CAPABILITIES =
    PPS_CAPTUREASSERT | PPS_OFFSETASSERT | PPS_TSFMT_TSPEC | PPS_TSFMT_NTPFP;

bool offset_is_zero(const pps_timeu_t& t) {
    return t.tspec.tv_sec == 0 && t.tspec.tv_nsec == 0;
}

// Step 4 of a fetch: the assert time with its offset, as a timespec.
void add_tspec_offset(timespec& t, const timespec& off) {
    // One carry or borrow is enough as long as both nanosecond parts are below a second in size: 5
    // s 900000000 ns plus 200000000 ns gives 6 s 100000000 ns.
    t.tv_sec += off.tv_sec;
    t.tv_nsec += off.tv_nsec;
    if (t.tv_nsec >= NANOS_PER_SEC) {
        t.tv_nsec -= NANOS_PER_SEC;
        ++t.tv_sec;
    } else if (t.tv_nsec < 0) {
        t.tv_nsec += NANOS_PER_SEC;
        --t.tv_sec;
    }
}

// Step 5 of a fetch: the assert time as an NTP time stamp.
pps_ntpfp to_ntpfp(const timespec& t) {
    // Scales nanoseconds to units of 2^-32 s, so 500000000 becomes 0x80000000. The carry below is
    // taken only when tv_nsec holds a full second or more.
    uint64_t frac = (static_cast<uint64_t>(t.tv_nsec) << 32) / NANOS_PER_SEC;
    auto integral = static_cast<uint32_t>(static_cast<uint64_t>(t.tv_sec) + JAN_1970); // wraps
    if (frac >= (uint64_t{1} << 32)) {
        frac -= uint64_t{1} << 32;
        ++integral;
    }
    return {integral, static_cast<uint32_t>(frac)};
}

void add_ntpfp_offset(pps_ntpfp& t, const pps_ntpfp& off) {
    // The 64-bit sum keeps the carry. Unsigned wrap also handles negative offsets: -0.5 is
    // integral 0xFFFFFFFF with fractional 0x80000000, and added to 10.75 it gives 10.25.
    const uint64_t frac = uint64_t{t.fractional} + off.fractional;
    t.fractional = static_cast<uint32_t>(frac);
    t.integral += off.integral + static_cast<uint32_t>(frac >> 32);
}

int fail(int err) {
    errno = err;
    return -1;
}

// The edge the binding captures: assert, else clear; false while neither
// is asked for.
bool captured_edge(const pps_state* ap, const pps_info_t& info, timespec* edge) {
    // Assert wins when both edges are asked for.
    if (ap->params.mode & PPS_CAPTUREASSERT)
        *edge = info.assert_tu.tspec;
    else if (ap->params.mode & PPS_CAPTURECLEAR)
        *edge = info.clear_tu.tspec;
    else
        return false;
    return true;
}

} // namespace

int time_pps_create(int fd, pps_handle_t* handle) {
    if (handle == nullptr) return fail(EFAULT);
    pps_source src;
    if (pps_source_open(fd, &src) != 0) {
        // perror may change errno (glibc gives EINVAL for a write-only
        // standard error), and the caller logs it.
        const int err = errno;
        std::perror("refclock_ioctl: TIOCSPPS failed");
        return fail(err);
    }
    // The braces zero the record, so a new handle starts with no offsets. The caller's handle is
    // written only once nothing more can fail.
    auto* h = new (std::nothrow) pps_handle_record{};
    if (h == nullptr) return fail(ENOMEM);
    h->source = src;
    h->params.api_version = PPS_API_VERS_1;
    h->params.mode = PPS_CAPTUREASSERT | PPS_TSFMT_TSPEC;
    *handle = h;
    return 0;
}

int time_pps_destroy(pps_handle_t handle) {
    if (handle == nullptr) return fail(EBADF);
    // The caller's copy of the handle dangles from here on. In a pps_state it must be set to null,
    // since refclock_ppsapi takes a non-null handle as ready.
    delete handle;
    return 0;
}

int time_pps_setparams(pps_handle_t handle, const pps_params_t* params) {
    if (handle == nullptr) return fail(EBADF);
    if (params == nullptr) return fail(EFAULT);
    if (params->api_version != PPS_API_VERS_1) return fail(EINVAL);
    int mode = params->mode;
    // Both formats together are accepted only while the handle's present assert offset is zero,
    // and TSPEC is then the one kept.
    if ((mode & PPS_TSFMT_TSPEC) && (mode & PPS_TSFMT_NTPFP)) {
        if (!offset_is_zero(handle->params.assert_off_tu)) return fail(EINVAL);
        mode &= ~PPS_TSFMT_NTPFP;
    }
    // The read-only bits are dropped silently; left in, they would fail the capability test below.
    mode &= ~PPS_RO_BITS;
    // Only assert edges can be captured.
    if (mode & ~CAPABILITIES) return fail(EOPNOTSUPP);
    const int previous = handle->params.mode;
    handle->params = *params;
    handle->params.api_version = PPS_API_VERS_1;
    // Mode bits add up over calls and are not cleared by leaving them out: 0x1001 from creation,
    // then a request for 0x0010, gives 0x1011. The offsets, by contrast, are replaced outright.
    handle->params.mode = previous | mode;
    return 0;
}

int time_pps_getparams(pps_handle_t handle, pps_params_t* params) {
    if (handle == nullptr) return fail(EBADF);
    if (params == nullptr) return fail(EFAULT);
    *params = handle->params;
    return 0;
}

int time_pps_getcap(pps_handle_t handle, int* mode) {
    if (handle == nullptr) return fail(EBADF);
    if (mode == nullptr) return fail(EFAULT);
    *mode = CAPABILITIES;
    return 0;
}

int time_pps_fetch(pps_handle_t handle, int tsformat, pps_info_t* info,
                   const timespec* /*timeout*/) {
    if (handle == nullptr) return fail(EBADF);
    if (info == nullptr) return fail(EFAULT);
    // The result is built in a local copy, so *info stays untouched on every failure. Its clear
    // fields stay zero.
    pps_info_t out{};
    pps_edge edge{};
    if (pps_source_fetch(handle->source, &edge) != 0) {
        std::perror("time_pps_fetch");
        return fail(EOPNOTSUPP);
    }
    out.assert_sequence = edge.sequence;
    timespec t{static_cast<time_t>(edge.sec), edge.nsec};
    const bool with_offset = (handle->params.mode & PPS_OFFSETASSERT) != 0;
    if (tsformat == PPS_TSFMT_TSPEC) {
        // The offset is read from the union in the format of this fetch, so it must have been
        // stored in that same format.
        if (with_offset) add_tspec_offset(t, handle->params.assert_off_tu.tspec);
        out.assert_tu.tspec = t;
    } else if (tsformat == PPS_TSFMT_NTPFP) {
        pps_ntpfp fp = to_ntpfp(t);
        if (with_offset) add_ntpfp_offset(fp, handle->params.assert_off_tu.ntpfp);
        out.assert_tu.ntpfp = fp;
    } else {
        return fail(EINVAL);
    }
    out.current_mode = handle->params.mode;
    *info = out;
    return 0;
}

int time_pps_kcbind(pps_handle_t handle, int /*kernel_consumer*/, int /*edge*/, int /*tsformat*/) {
    if (handle == nullptr) return fail(EBADF);
    // There is no kernel consumer to bind to.
    return fail(geteuid() != 0 ? EPERM : EOPNOTSUPP);
}

int refclock_ppsapi(int fd, pps_state* ap) {
    // Repeated calls keep the existing handle. After a failure it stays null, so a later call
    // tries again.
    if (ap->handle != nullptr) return 1;
    if (time_pps_create(fd, &ap->handle) < 0) {
        msyslog(LOG_ERR, "refclock_ppsapi: time_pps_create: %m");
        ap->handle = nullptr;
        return 0;
    }
    return 1;
}

int refclock_params(int flags, pps_state* ap) {
    ap->params = pps_params_t{};
    ap->params.api_version = PPS_API_VERS_1;
    ap->params.mode = (flags & CLK_FLAG2) ? (PPS_CAPTURECLEAR | PPS_TSFMT_TSPEC)
                                          : (PPS_CAPTUREASSERT | PPS_TSFMT_TSPEC);
    // ap->params is already filled in at this point, so its mode is no longer 0 even when this
    // call fails.
    if (time_pps_setparams(ap->handle, &ap->params) < 0) {
        msyslog(LOG_ERR, "refclock_params: time_pps_setparams: %m");
        return 0;
    }
    // time_pps_kcbind reports EPERM to a process that is not root, which fails this call, and
    // EOPNOTSUPP to root, which is accepted below.
    if (flags & CLK_FLAG3) {
        if (time_pps_kcbind(ap->handle, PPS_KC_HARDPPS, ap->params.mode & ~PPS_TSFMT_TSPEC,
                            PPS_TSFMT_TSPEC) < 0) {
            // Without a kernel consumer capture still works; the
            // discipline just does not get PPS from the kernel.
            if (errno != EOPNOTSUPP) {
                msyslog(LOG_ERR, "refclock_params: time_pps_kcbind: %m");
                return 0;
            }
        } else {
            pps_enable = 1;
        }
    }
    return 1;
}

int refclock_pps(peer* p, pps_state* ap, int flags) {
    // Before synchronization the mode can still be 0. The fetch then runs and can report a fault,
    // but captured_edge returns false and no sample is stored.
    if (ap->handle == nullptr) return 0;
    // Parameters wait for the first synchronization.
    if (ap->params.mode == 0 && sys_leap != LEAP_NOTINSYNC && !refclock_params(flags, ap)) return 0;
    pps_info_t info{};
    const timespec zero{0, 0};
    if (time_pps_fetch(ap->handle, PPS_TSFMT_TSPEC, &info, &zero) < 0) {
        refclock_report(p, CEVNT_FAULT);
        return 0;
    }
    const timespec remembered = ap->last_edge;
    timespec edge;
    if (!captured_edge(ap, info, &edge)) return 0;
    ap->last_edge = edge;
    // The source hands out its latest edge however often it is asked, so an unchanged time means
    // no new pulse and must not be stored twice.
    if (edge.tv_sec == remembered.tv_sec && edge.tv_nsec == remembered.tv_nsec) return 0;

    refclock_state* pp = p->procptr;
    pp->last_rec.seconds = static_cast<uint32_t>(static_cast<uint64_t>(edge.tv_sec) + JAN_1970);
    pp->last_rec.fraction =
        static_cast<uint32_t>(static_cast<double>(edge.tv_nsec) / 1e9 * LFP_SCALE);
    // The sample is the distance from the edge to the nearest second: 999998000 ns gives d =
    // -0.000002 and stores +0.000002 plus the fudge, while 3000 ns stores -0.000003 plus the
    // fudge.
    double d = edge.tv_nsec / 1e9;
    if (d > 0.5) d -= 1.0; // the pulse marks the nearest whole second
    refclock_store(pp, -d + pp->fudgetime1);
    if (debug >= 2) mprintf("refclock_pps: %lu %f %f\n", current_time, d, pp->fudgetime1);
    return 1;
}

int refclock_ppsrelate(const refclock_state* pp, const pps_state* ap, const lfp* reftime,
                       lfp* rd_stamp, double pp_fudge, double* rd_fudge) {
    if (pp->leap == LEAP_ALARM) return PPS_RELATE_NONE;
    pps_info_t info{};
    const timespec zero{0, 0};
    if (ap->handle == nullptr || time_pps_fetch(ap->handle, PPS_TSFMT_TSPEC, &info, &zero) < 0)
        return PPS_RELATE_NONE;
    timespec edge;
    if (!captured_edge(ap, info, &edge)) return PPS_RELATE_NONE;
    // The shift fits in 64 bits because nanoseconds below a second need only 30.
    const lfp edge_stamp{
        static_cast<uint32_t>(edge.tv_sec + JAN_1970),
        static_cast<uint32_t>((static_cast<uint64_t>(edge.tv_nsec) << 32) / NANOS_PER_SEC)};

    lfp since = *rd_stamp;
    lfp_sub(since, edge_stamp);
    // How far the time code's receive time lies after the edge, each corrected by its own fudge.
    double d = lfp_to_double(since) + pp_fudge - *rd_fudge;
    if (std::fabs(d) > 1.5) return PPS_RELATE_NONE;
    // The edge of the nearest whole second.
    const double k = std::floor(d + 0.5);
    // The whole seconds move into the fudge. With zero fudges and a receive time 1.2 s after the
    // edge, k is 1, d becomes 0.2 and the returned fudge is -1, so the edge stamp less its fudge
    // names the second after the edge.
    pp_fudge -= k;
    d -= k;
    if (std::fabs(d) > 0.45) return PPS_RELATE_NONE;

    *rd_stamp = edge_stamp;
    *rd_fudge = pp_fudge;
    // Both outputs are already replaced here; the remaining tests only choose between EDGE and
    // PHASE.
    if (sys_leap == LEAP_NOTINSYNC) return PPS_RELATE_EDGE;
    lfp to_ref = *reftime;
    lfp_sub(to_ref, edge_stamp);
    // Uses the reduced fudge: in the example above, a reference time exactly 1 s after the edge
    // gives 1 - 1 = 0 and so PHASE.
    const double e = lfp_to_double(to_ref) + pp_fudge;
    return std::fabs(e) > 0.45 ? PPS_RELATE_EDGE : PPS_RELATE_PHASE;
}
