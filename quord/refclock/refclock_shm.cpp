// Type 28, the shared-memory clock. Another program writes a pair of time
// stamps into the unit's segment and marks it valid; once a second the
// timer looks, takes the pair as one sample and clears the mark; the poll
// delivers what was taken.
#include "refclock/refclock_shm.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>

#include "ntp_peer.h"
#include "quor/log_limit.h"
#include "quor/msyslog.h"
#include "refclock/refclock_drivers.h"
#include "refclock/refclock_filter.h"

void (*shm_between_reads)(shm_segment& seg) = nullptr;

namespace {

constexpr int SHM_PRIVATE_UNITS = 2; // units 0 and 1: only the daemon's user may write
constexpr int SHM_PRECISION = -1;    // until the writer says otherwise
constexpr int SHM_NSAMPLES = 3;
constexpr int MIN_PRECISION = -30;

template <typename T> T load(T& field, std::memory_order order = std::memory_order_relaxed) {
    return std::atomic_ref<T>(field).load(order);
}
template <typename T> void store(T& field, T value) {
    std::atomic_ref<T>(field).store(value, std::memory_order_release);
}

shmunit* unit_of(peer* p) {
    return static_cast<shmunit*>(p->procptr->driver_unit);
}

// A segment of units 0 and 1 that another user made or may write would let
// that user steer the clock: it is refused.
bool segment_is_private(int id, int unit) {
    shmid_ds ds{};
    if (shmctl(id, IPC_STAT, &ds) != 0) {
        msyslog(LOG_ERR, "SHM shmctl (unit %d): %m", unit);
        return false;
    }
    const uid_t me = geteuid();
    if (ds.shm_perm.uid == me && ds.shm_perm.cuid == me && !(ds.shm_perm.mode & 0022)) return true;
    msyslog(LOG_ERR,
            "SHM shmget (unit %d): segment of uid %u (made by uid %u) with mode %03o refused", unit,
            static_cast<unsigned>(ds.shm_perm.uid), static_cast<unsigned>(ds.shm_perm.cuid),
            static_cast<unsigned>(ds.shm_perm.mode & 0777));
    return false;
}

// A segment that exists but is smaller than the record (one made by a
// writer whose time fields are 32 bits wide) is named with both sizes; any
// other failure with its error.
void log_shmget_failure(int unit) {
    const int err = errno;
    shmid_ds ds{};
    if (err == EINVAL) {
        const int existing = shmget(SHM_KEY_BASE + unit, 0, 0);
        if (existing != -1 && shmctl(existing, IPC_STAT, &ds) == 0 &&
            ds.shm_segsz < sizeof(shm_segment)) {
            msyslog(LOG_ERR, "SHM shmget (unit %d): segment of %zu octets found, %zu expected",
                    unit, static_cast<std::size_t>(ds.shm_segsz), sizeof(shm_segment));
            return;
        }
    }
    errno = err;
    msyslog(LOG_ERR, "SHM shmget (unit %d): %m", unit);
}

// The two lines a writer of the segment can cause, once a look each. Any
// local user may write the segments of units 2 and up: for those at most a
// line a minute of each kind.
log_limit bad_mode_limit{"SHM: bad mode found in shared memory"};
log_limit clash_limit{"SHM: access clash in shared memory"};

void log_bad_mode(const shmunit* up, int mode) {
    if (up->foreign)
        msyslog_limited(bad_mode_limit, LOG_ERR, "SHM: bad mode found in shared memory: %d", mode);
    else
        msyslog(LOG_ERR, "SHM: bad mode found in shared memory: %d", mode);
}

void log_clash(const shmunit* up) {
    if (up->foreign)
        msyslog_limited(clash_limit, LOG_NOTICE, "SHM: access clash in shared memory");
    else
        msyslog(LOG_NOTICE, "SHM: access clash in shared memory");
}

// Step 4 of a look: nanoseconds when the writer filled them consistently.
void pick_resolution(timespec& clock, timespec& receive, unsigned clock_nsec,
                     unsigned receive_nsec) {
    const auto clock_us_ns = static_cast<unsigned>(clock.tv_nsec);
    const auto receive_us_ns = static_cast<unsigned>(receive.tv_nsec);
    if (clock_nsec - clock_us_ns < 1000 && receive_nsec - receive_us_ns < 1000) {
        clock.tv_nsec = clock_nsec;
        receive.tv_nsec = receive_nsec;
    }
}

// Step 5: the time code text, "2001-09-09T01:46:40.000000000Z".
void set_timecode(refclock_state* pp, const tm& t, long nsec) {
    char date[20];
    pp->lencode = 0;
    pp->a_lastcode[0] = '\0';
    if (std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &t) == 0) return;
    const int n = std::snprintf(pp->a_lastcode, sizeof pp->a_lastcode, "%s.%09ldZ", date, nsec);
    pp->lencode = n > 0 && n < static_cast<int>(sizeof pp->a_lastcode) ? n : 0;
}

// Era arithmetic: any seconds a writer puts there wrap, none overflow.
lfp unix_to_lfp(const timespec& t) {
    return lfp{static_cast<uint32_t>(static_cast<uint64_t>(t.tv_sec) + JAN_1970),
               static_cast<uint32_t>((static_cast<uint64_t>(t.tv_nsec) << 32) / NANOS_PER_SEC)};
}

bool usec_ok(int usec) {
    return usec >= 0 && usec < MICROS_PER_SEC;
}

// A sample whose fields the daemon cannot take as they are.
bool sample_fits(const shm_look& look) {
    return look.leap >= 0 && look.leap <= 3 && look.precision >= MIN_PRECISION &&
           look.precision <= 0 && look.clock.tv_nsec >= 0 && look.receive.tv_nsec >= 0;
}

int refuse(peer* p, shmunit* up, int code) {
    refclock_report(p, code);
    ++up->refused;
    return 0;
}

void shm_clockstats(int /*unit*/, peer* p) {
    refclock_state* pp = p->procptr;
    shmunit* up = unit_of(p);
    if (up == nullptr || !(pp->fudge_flags & CLK_FLAG4)) return;
    char text[80];
    std::snprintf(text, sizeof text, "%3d %3d %3d %3d %3d", up->looks, up->taken, up->not_ready,
                  up->refused, up->clashes);
    refclock_clockstats(p, text);
    up->looks = up->taken = up->not_ready = up->refused = up->clashes = 0;
}

int shm_start(int unit, peer* p) {
    refclock_state* pp = p->procptr;
    pp->io.receive = nullptr;
    pp->io.peer = p;
    pp->io.read_size = 0;
    pp->io.fd = -1;
    auto* up = new shmunit{};
    up->foreign = unit >= SHM_PRIVATE_UNITS;
    up->segment = getShmTime(unit);
    pp->refid = refclock_refid("SHM");
    if (up->segment == nullptr) {
        delete up;
        return 0;
    }
    pp->driver_unit = up;
    // A sample written before the daemon started is not taken.
    store(up->segment->precision, SHM_PRECISION);
    p->precision = SHM_PRECISION;
    store(up->segment->valid, 0);
    store(up->segment->nsamples, SHM_NSAMPLES);
    pp->description = "SHM/Shared memory interface";
    return 1;
}

void shm_shutdown(int /*unit*/, peer* p) {
    shmunit* up = unit_of(p);
    if (up == nullptr) return;
    if (up->segment != nullptr) shmdt(up->segment);
    delete up;
    p->procptr->driver_unit = nullptr;
}

void shm_timer(int unit, peer* p) {
    shm_peek(unit, p);
}

void shm_poll(int unit, peer* p) {
    refclock_state* pp = p->procptr;
    if (pp->ring_get == pp->ring_put) {
        refclock_report(p, CEVNT_TIMEOUT);
    } else {
        pp->last_ref = pp->last_rec;
        refclock_receive(p);
    }
    shm_clockstats(unit, p);
}

} // namespace

shm_segment* getShmTime(int unit) {
    const int perm = unit < SHM_PRIVATE_UNITS ? 0600 : 0666;
    const int id = shmget(SHM_KEY_BASE + unit, sizeof(shm_segment), IPC_CREAT | perm);
    if (id == -1) {
        log_shmget_failure(unit);
        return nullptr;
    }
    if (unit < SHM_PRIVATE_UNITS && !segment_is_private(id, unit)) return nullptr;
    void* p = shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) {
        msyslog(LOG_ERR, "SHM shmat (unit %d): %m", unit);
        return nullptr;
    }
    return static_cast<shm_segment*>(p);
}

shm_look shm_read(shm_segment& seg) {
    shm_look look{};
    if (load(seg.valid, std::memory_order_acquire) == 0) {
        look.what = shm_look::found::not_ready;
        return look;
    }
    look.mode = load(seg.mode);
    if (look.mode != 0 && look.mode != 1) {
        look.what = shm_look::found::bad_mode;
        return look;
    }
    // Mode 1: count, the fields, count again; a writer that was at work in
    // between has changed it.
    const int before = look.mode == 1 ? load(seg.count, std::memory_order_acquire) : 0;
    look.receive.tv_sec = load(seg.receive_sec);
    const int receive_usec = load(seg.receive_usec);
    const unsigned receive_nsec = load(seg.receive_nsec);
    look.clock.tv_sec = load(seg.clock_sec);
    const int clock_usec = load(seg.clock_usec);
    const unsigned clock_nsec = load(seg.clock_nsec);
    look.leap = load(seg.leap);
    look.precision = load(seg.precision);
    if (shm_between_reads != nullptr) shm_between_reads(seg);
    std::atomic_thread_fence(std::memory_order_acquire);
    const bool consistent = look.mode == 0 || load(seg.count) == before;

    // Microseconds outside a second make no time: marked by a negative
    // nanosecond count, which the caller refuses.
    look.clock.tv_nsec = usec_ok(clock_usec) ? clock_usec * 1000L : -1;
    look.receive.tv_nsec = usec_ok(receive_usec) ? receive_usec * 1000L : -1;
    if (look.clock.tv_nsec >= 0 && look.receive.tv_nsec >= 0)
        pick_resolution(look.clock, look.receive, clock_nsec, receive_nsec);
    store(seg.valid, 0);
    look.what = consistent ? shm_look::found::sample : shm_look::found::clash;
    return look;
}

int shm_peek(int unit, peer* p) {
    refclock_state* pp = p->procptr;
    shmunit* up = unit_of(p);
    ++up->looks;
    if (up->segment == nullptr) up->segment = getShmTime(unit);
    if (up->segment == nullptr) {
        refclock_report(p, CEVNT_FAULT);
        return 0;
    }
    const shm_look look = shm_read(*up->segment);
    switch (look.what) {
    case shm_look::found::not_ready:
        refclock_report(p, CEVNT_TIMEOUT);
        ++up->not_ready;
        return 0;
    case shm_look::found::bad_mode:
        log_bad_mode(up, look.mode);
        return 0;
    case shm_look::found::clash:
        refclock_report(p, CEVNT_FAULT);
        log_clash(up);
        ++up->clashes;
        return 0;
    case shm_look::found::sample:
        break;
    }
    if (!sample_fits(look)) return refuse(p, up, CEVNT_BADREPLY);
    tm t{};
    if (gmtime_r(&look.clock.tv_sec, &t) == nullptr) return refuse(p, up, CEVNT_BADTIME);
    tm receive{}; // the receive seconds must make a date as well
    if (gmtime_r(&look.receive.tv_sec, &receive) == nullptr) return refuse(p, up, CEVNT_BADTIME);
    set_timecode(pp, t, look.clock.tv_nsec);

    pp->last_rec = unix_to_lfp(look.receive);
    ++pp->polls;
    pp->day = t.tm_yday + 1;
    pp->hour = t.tm_hour;
    pp->minute = t.tm_min;
    pp->second = t.tm_sec;
    pp->nsec = static_cast<int32_t>(look.clock.tv_nsec);
    p->precision = static_cast<int8_t>(look.precision);
    pp->leap = static_cast<uint8_t>(look.leap);
    if (!refclock_process(pp)) return refuse(p, up, CEVNT_BADTIME);
    ++up->taken;
    return 1;
}

const refclock_driver refclock_shm{shm_start, shm_shutdown, shm_poll, nullptr,
                                   nullptr,   nullptr,      shm_timer};
