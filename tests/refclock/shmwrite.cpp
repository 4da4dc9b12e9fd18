// shmwrite: a writer of the shared-memory time segment, as a GPS daemon
// would be one, for tests.
//
//   shmwrite [-u UNIT] [-m MODE] [-n SAMPLES] [-i SECONDS] [-o OFFSET]
//            [-l LEAP] [-p PRECISION] [-N] [-c SECONDS]
//
// Every interval (-i, 1 s) it writes one sample into unit UNIT's segment
// (made when missing, as the daemon would make it): the reference time is
// the system clock plus OFFSET seconds (-o, 0), the receive time the
// system clock; then it marks the sample valid. MODE (-m, 0) goes into the
// segment as it is, so 2 writes a mode the daemon refuses; mode 1 counts
// before and after each write. -N fills the nanosecond fields too. After
// SAMPLES samples (-n, 0 = no end) it exits. -c SECONDS instead keeps a
// valid mode-1 sample in place for that long while changing its count
// without pause, so that the daemon's reads clash with a write in progress
// (it exits when the time is up). Run it under the simulated clock with
// the daemon's SIMCLOCK_STATE to share the daemon's time.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "refclock/shm_segment.h"

namespace {

struct options {
    int unit = 0;
    int mode = 0;
    long samples = 0;
    double interval = 1.0;
    double offset = 0.0;
    int leap = 0;
    int precision = -20;
    bool nanoseconds = false;
    double clash_seconds = 0.0;
};

template <typename T> void put(T& field, T value) {
    std::atomic_ref<T>(field).store(value, std::memory_order_release);
}
template <typename T> T get(T& field) {
    return std::atomic_ref<T>(field).load(std::memory_order_acquire);
}

timespec now() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return t;
}

timespec shifted(timespec t, double seconds) {
    const double whole = std::floor(seconds);
    t.tv_sec += static_cast<time_t>(whole);
    t.tv_nsec += static_cast<long>((seconds - whole) * 1e9);
    if (t.tv_nsec >= 1000000000L) {
        t.tv_nsec -= 1000000000L;
        ++t.tv_sec;
    }
    return t;
}

void write_sample(shm_segment& seg, const options& o) {
    const timespec receive = now();
    const timespec clock = shifted(receive, o.offset);
    if (o.mode == 1) put(seg.count, get(seg.count) + 1);
    put(seg.mode, o.mode);
    put(seg.clock_sec, clock.tv_sec);
    put(seg.clock_usec, static_cast<int>(clock.tv_nsec / 1000));
    put(seg.receive_sec, receive.tv_sec);
    put(seg.receive_usec, static_cast<int>(receive.tv_nsec / 1000));
    put(seg.clock_nsec, o.nanoseconds ? static_cast<unsigned>(clock.tv_nsec) : 0U);
    put(seg.receive_nsec, o.nanoseconds ? static_cast<unsigned>(receive.tv_nsec) : 0U);
    put(seg.leap, o.leap);
    put(seg.precision, o.precision);
    if (o.mode == 1) put(seg.count, get(seg.count) + 1);
    put(seg.valid, 1);
}

void pause_for(double seconds) {
    timespec t{static_cast<time_t>(seconds),
               static_cast<long>((seconds - std::floor(seconds)) * 1e9)};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

void clash(shm_segment& seg, options o) {
    o.mode = 1;
    const time_t end = now().tv_sec + static_cast<time_t>(std::ceil(o.clash_seconds));
    while (now().tv_sec < end) {
        write_sample(seg, o);
        // A write in progress the whole time: the count moves on without
        // pause while the sample stays valid.
        for (int i = 0; i < 1000000; ++i) {
            put(seg.count, get(seg.count) + 1);
            put(seg.receive_usec, i % 1000000);
            put(seg.clock_usec, i % 1000000);
        }
        put(seg.valid, 1);
    }
}

int usage() {
    std::fprintf(stderr, "usage: shmwrite [-u UNIT] [-m MODE] [-n SAMPLES] [-i SECONDS] "
                         "[-o OFFSET] [-l LEAP] [-p PRECISION] [-N] [-c SECONDS]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    options o;
    int c;
    while ((c = getopt(argc, argv, "u:m:n:i:o:l:p:Nc:")) != -1) {
        switch (c) {
        case 'u':
            o.unit = std::atoi(optarg);
            break;
        case 'm':
            o.mode = std::atoi(optarg);
            break;
        case 'n':
            o.samples = std::atol(optarg);
            break;
        case 'i':
            o.interval = std::atof(optarg);
            break;
        case 'o':
            o.offset = std::atof(optarg);
            break;
        case 'l':
            o.leap = std::atoi(optarg);
            break;
        case 'p':
            o.precision = std::atoi(optarg);
            break;
        case 'N':
            o.nanoseconds = true;
            break;
        case 'c':
            o.clash_seconds = std::atof(optarg);
            break;
        default:
            return usage();
        }
    }
    if (optind != argc || o.unit < 0 || o.unit > 255 || !(o.interval > 0)) return usage();

    const int perm = o.unit < 2 ? 0600 : 0666;
    const int id = shmget(SHM_KEY_BASE + o.unit, sizeof(shm_segment), IPC_CREAT | perm);
    if (id < 0) {
        std::fprintf(stderr, "shmwrite: shmget unit %d: %s\n", o.unit, std::strerror(errno));
        return 1;
    }
    void* at = shmat(id, nullptr, 0);
    if (at == reinterpret_cast<void*>(-1)) {
        std::fprintf(stderr, "shmwrite: shmat unit %d: %s\n", o.unit, std::strerror(errno));
        return 1;
    }
    auto& seg = *static_cast<shm_segment*>(at);
    if (o.clash_seconds > 0) {
        clash(seg, o);
    } else {
        for (long n = 0; o.samples == 0 || n < o.samples; ++n) {
            write_sample(seg, o);
            std::printf("shmwrite: sample %ld\n", n + 1);
            std::fflush(stdout);
            pause_for(o.interval);
        }
    }
    shmdt(at);
    return 0;
}
