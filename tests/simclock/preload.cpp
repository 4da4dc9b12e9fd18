// libsimclock.so: loaded with LD_PRELOAD, it gives a program a virtual
// CLOCK_REALTIME. Reads, slews, steps and kernel-loop calls act on the
// virtual clock (sim_kernel) instead of the host's, which is never set.
//
// Readers take no lock (the clock is also read from signal handlers): they
// copy the state under a sequence counter. Writers hold a mutex (and the
// state file's lock) and block signals while they change it, so a handler
// never sees a half-written state in its own thread.
#include "sim_kernel.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/timex.h>
#include <time.h>
#include <unistd.h>

using simclock::ns_per_s;
using simclock::sim_kernel;

namespace {

using gettime_fn = int (*)(clockid_t, struct timespec*);

// The clock's state: in this process, or in a file (SIMCLOCK_STATE) mapped
// by every process that names it, so that they share one virtual clock.
struct shared_clock {
    uint64_t magic;
    std::atomic<unsigned> seq; // odd while a writer changes the state
    sim_kernel kernel;
};
constexpr uint64_t state_magic = 0x53494d434c4b3031ULL; // "SIMCLK01"

constinit shared_clock local_clock{};
constinit shared_clock* clockp = &local_clock;
constinit int state_fd = -1; // the state file, locked by writers
constinit char state_path[PATH_MAX] = {};
constinit std::atomic<bool> started{false};
constinit std::atomic<bool> starting{false};
pthread_mutex_t write_lock = PTHREAD_MUTEX_INITIALIZER;
constinit bool refuse_setting = false;
constinit gettime_fn host_gettime = nullptr;
using recvmsg_fn = ssize_t (*)(int, struct msghdr*, int);
constinit recvmsg_fn host_recvmsg = nullptr;
using recvmmsg_fn = int (*)(int, struct mmsghdr*, unsigned int, int, struct timespec*);
constinit recvmmsg_fn host_recvmmsg = nullptr;

int64_t host_ns(clockid_t clk) {
    struct timespec ts {};
    if (host_gettime == nullptr || host_gettime(clk, &ts) != 0)
        syscall(SYS_clock_gettime, clk, &ts);
    return static_cast<int64_t>(ts.tv_sec) * ns_per_s + ts.tv_nsec;
}

double env_number(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return 0.0;
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    return (end != nullptr && *end == '\0' && std::isfinite(v)) ? v : 0.0;
}

sim_kernel fresh_kernel() {
    const auto offset = static_cast<int64_t>(std::llround(env_number("SIMCLOCK_OFFSET") * 1e9));
    return sim_kernel::start(host_ns(CLOCK_MONOTONIC), host_ns(CLOCK_REALTIME) + offset,
                             env_number("SIMCLOCK_FREQ"));
}

void warn_state(const char* what) {
    char msg[PATH_MAX + 128];
    const int n = std::snprintf(msg, sizeof msg, "simclock: %s %s: %s; the clock stays private\n",
                                what, state_path, std::strerror(errno));
    if (n > 0)
        (void)!write(STDERR_FILENO, msg, std::min<size_t>(static_cast<size_t>(n), sizeof msg - 1));
}

// Maps the state file, making a new clock in it when it is new, not ours,
// or from before the last boot (its base time lies in the future).
bool map_state() {
    const int fd = open(state_path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        warn_state("cannot open");
        return false;
    }
    flock(fd, LOCK_EX);
    struct stat st {};
    bool fresh = fstat(fd, &st) == 0 && st.st_size < static_cast<off_t>(sizeof(shared_clock));
    if (fresh && ftruncate(fd, sizeof(shared_clock)) != 0) {
        warn_state("cannot size");
        close(fd);
        return false;
    }
    void* map = mmap(nullptr, sizeof(shared_clock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        warn_state("cannot map");
        close(fd);
        return false;
    }
    auto* shared = static_cast<shared_clock*>(map);
    if (fresh || shared->magic != state_magic ||
        shared->kernel.base_ref > host_ns(CLOCK_MONOTONIC)) {
        shared->kernel = fresh_kernel();
        shared->seq.store(0);
        shared->magic = state_magic;
    }
    flock(fd, LOCK_UN);
    state_fd = fd;
    clockp = shared;
    return true;
}

// A forked child shares the mapping but must lock through its own open
// file: locks on a shared one would not keep parent and child apart.
void reopen_in_child() {
    if (state_fd < 0) return;
    const int fd = open(state_path, O_RDWR | O_CLOEXEC);
    close(state_fd);
    state_fd = fd;
}

void start_clock() {
    if (starting.exchange(true)) return; // someone else starts it
    host_gettime = reinterpret_cast<gettime_fn>(dlsym(RTLD_NEXT, "clock_gettime"));
    host_recvmsg = reinterpret_cast<recvmsg_fn>(dlsym(RTLD_NEXT, "recvmsg"));
    host_recvmmsg = reinterpret_cast<recvmmsg_fn>(dlsym(RTLD_NEXT, "recvmmsg"));
    const char* eperm = std::getenv("SIMCLOCK_EPERM");
    refuse_setting = eperm != nullptr && std::strcmp(eperm, "1") == 0;
    const char* path = std::getenv("SIMCLOCK_STATE");
    if (path != nullptr && *path != '\0' && std::strlen(path) < sizeof state_path) {
        std::strcpy(state_path, path);
        if (map_state()) pthread_atfork(nullptr, nullptr, reopen_in_child);
    }
    if (clockp == &local_clock) local_clock.kernel = fresh_kernel();
    started.store(true, std::memory_order_release);
}

// Loaded libraries start before the program's own code runs; starting here
// keeps the first clock reading (possibly in a signal handler) lock-free.
__attribute__((constructor)) void simclock_init() {
    start_clock();
}

// A writer in another process that died half-way leaves the counter odd;
// once its file lock is free, the state is taken as it stands.
void recover_stale_writer() {
    if (state_fd < 0) return;
    flock(state_fd, LOCK_EX);
    if ((clockp->seq.load() & 1) != 0) clockp->seq.fetch_add(1);
    flock(state_fd, LOCK_UN);
}

sim_kernel snapshot() {
    if (!started.load(std::memory_order_acquire)) start_clock();
    for (int tries = 0;; ++tries) {
        const unsigned before = clockp->seq.load(std::memory_order_acquire);
        sim_kernel copy;
        std::memcpy(static_cast<void*>(&copy), &clockp->kernel, sizeof copy);
        std::atomic_thread_fence(std::memory_order_acquire);
        if ((before & 1) == 0 && clockp->seq.load(std::memory_order_relaxed) == before) return copy;
        if (tries > 1000) sched_yield();
        if (tries > 100000) {
            recover_stale_writer();
            tries = 0;
        }
    }
}

int64_t virtual_ns() {
    return snapshot().now(host_ns(CLOCK_MONOTONIC));
}

template <class F> int with_state(F change) {
    if (!started.load(std::memory_order_acquire)) start_clock();
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    pthread_mutex_lock(&write_lock);
    if (state_fd >= 0) flock(state_fd, LOCK_EX);
    clockp->seq.fetch_add(1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    int err = 0;
    const int rc = change(clockp->kernel, host_ns(CLOCK_MONOTONIC), &err);
    clockp->seq.fetch_add(1, std::memory_order_release);
    if (state_fd >= 0) flock(state_fd, LOCK_UN);
    pthread_mutex_unlock(&write_lock);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc < 0) errno = err;
    return rc;
}

int fail(int err) {
    errno = err;
    return -1;
}

void split(int64_t ns, time_t* sec, long* sub, long unit_ns) {
    int64_t s = ns / ns_per_s;
    int64_t r = ns % ns_per_s;
    if (r < 0) {
        r += ns_per_s;
        --s;
    }
    *sec = static_cast<time_t>(s);
    *sub = static_cast<long>(r / unit_ns);
}

bool is_realtime(clockid_t clk) {
    return clk == CLOCK_REALTIME || clk == CLOCK_REALTIME_COARSE || clk == CLOCK_REALTIME_ALARM;
}

int kernel_call(struct timex* tx) {
    const bool reading = tx->modes == 0 || tx->modes == ADJ_OFFSET_SS_READ;
    if (refuse_setting && !reading) return fail(EPERM);
    return with_state(
        [tx](sim_kernel& k, int64_t base, int* err) { return k.adjtimex(base, tx, err); });
}

int set_to(int64_t virt) {
    return with_state([virt](sim_kernel& k, int64_t base, int*) { return k.settime(base, virt); });
}

// The kernel stamps a datagram's arrival on the host's CLOCK_REALTIME: the
// same instant on the virtual clock is found through the stamp's age, so a
// reader woken late still learns when the datagram came (as on a host).
int64_t arrival_on_virtual(int64_t host_stamp_ns) {
    const sim_kernel k = snapshot();
    const int64_t age = host_ns(CLOCK_REALTIME) - host_stamp_ns;
    return k.now(host_ns(CLOCK_MONOTONIC) - std::max<int64_t>(age, 0));
}

// Moves the arrival stamps of a received message onto the virtual clock.
void stamps_to_virtual(struct msghdr* msg) {
    if (msg == nullptr || msg->msg_control == nullptr) return;
    const auto* end = static_cast<const unsigned char*>(msg->msg_control) + msg->msg_controllen;
    for (struct cmsghdr* c = CMSG_FIRSTHDR(msg); c != nullptr; c = CMSG_NXTHDR(msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || reinterpret_cast<unsigned char*>(c) + c->cmsg_len > end)
            continue;
        unsigned char* data = CMSG_DATA(c);
        if (c->cmsg_type == SCM_TIMESTAMPNS && c->cmsg_len >= CMSG_LEN(sizeof(struct timespec))) {
            struct timespec ts {};
            std::memcpy(&ts, data, sizeof ts);
            split(arrival_on_virtual(static_cast<int64_t>(ts.tv_sec) * ns_per_s + ts.tv_nsec),
                  &ts.tv_sec, &ts.tv_nsec, 1);
            std::memcpy(data, &ts, sizeof ts);
        } else if (c->cmsg_type == SCM_TIMESTAMP &&
                   c->cmsg_len >= CMSG_LEN(sizeof(struct timeval))) {
            struct timeval tv {};
            std::memcpy(&tv, data, sizeof tv);
            split(arrival_on_virtual(static_cast<int64_t>(tv.tv_sec) * ns_per_s +
                                     static_cast<int64_t>(tv.tv_usec) * 1000),
                  &tv.tv_sec, &tv.tv_usec, 1000);
            std::memcpy(data, &tv, sizeof tv);
        }
    }
}

} // namespace

extern "C" {

// Not noexcept: the C library declares it a cancellation point.
ssize_t recvmsg(int fd, struct msghdr* msg, int flags) {
    if (!started.load(std::memory_order_acquire)) start_clock();
    const ssize_t n = host_recvmsg != nullptr ? host_recvmsg(fd, msg, flags)
                                              : syscall(SYS_recvmsg, fd, msg, flags);
    if (n >= 0) {
        const int saved = errno;
        stamps_to_virtual(msg);
        errno = saved;
    }
    return n;
}

// The same for every message of a batch.
int recvmmsg(int fd, struct mmsghdr* msgs, unsigned int count, int flags,
             struct timespec* timeout) {
    if (!started.load(std::memory_order_acquire)) start_clock();
    const int n = host_recvmmsg != nullptr
                      ? host_recvmmsg(fd, msgs, count, flags, timeout)
                      : static_cast<int>(syscall(SYS_recvmmsg, fd, msgs, count, flags, timeout));
    if (n > 0) {
        const int saved = errno;
        for (int i = 0; i < n; ++i)
            stamps_to_virtual(&msgs[i].msg_hdr);
        errno = saved;
    }
    return n;
}

int clock_gettime(clockid_t clk, struct timespec* ts) noexcept {
    if (is_realtime(clk) || clk == CLOCK_TAI) {
        const sim_kernel k = snapshot();
        int64_t v = k.now(host_ns(CLOCK_MONOTONIC));
        if (clk == CLOCK_TAI) v += static_cast<int64_t>(k.tai) * ns_per_s;
        split(v, &ts->tv_sec, &ts->tv_nsec, 1);
        return 0;
    }
    if (host_gettime != nullptr) return host_gettime(clk, ts);
    return static_cast<int>(syscall(SYS_clock_gettime, clk, ts));
}

int gettimeofday(struct timeval* __restrict tv, void* __restrict tz) noexcept {
    split(virtual_ns(), &tv->tv_sec, &tv->tv_usec, 1000);
    if (tz != nullptr) std::memset(tz, 0, sizeof(struct timezone));
    return 0;
}

time_t time(time_t* t) noexcept {
    time_t sec = 0;
    long sub = 0;
    split(virtual_ns(), &sec, &sub, ns_per_s);
    if (t != nullptr) *t = sec;
    return sec;
}

int timespec_get(struct timespec* ts, int base) noexcept {
    if (base != TIME_UTC) return 0;
    split(virtual_ns(), &ts->tv_sec, &ts->tv_nsec, 1);
    return base;
}

int clock_settime(clockid_t clk, const struct timespec* ts) noexcept {
    if (refuse_setting) return fail(EPERM);
    if (clk != CLOCK_REALTIME || ts->tv_nsec < 0 || ts->tv_nsec >= ns_per_s) return fail(EINVAL);
    return set_to(static_cast<int64_t>(ts->tv_sec) * ns_per_s + ts->tv_nsec);
}

int settimeofday(const struct timeval* tv, const struct timezone*) noexcept {
    if (refuse_setting) return fail(EPERM);
    if (tv == nullptr) return 0; // only a time zone: nothing the virtual clock keeps
    if (tv->tv_usec < 0 || tv->tv_usec >= 1000000) return fail(EINVAL);
    return set_to(static_cast<int64_t>(tv->tv_sec) * ns_per_s + tv->tv_usec * 1000);
}

int adjtime(const struct timeval* delta, struct timeval* olddelta) noexcept {
    if (refuse_setting && delta != nullptr) return fail(EPERM);
    return with_state([delta, olddelta](sim_kernel& k, int64_t base, int* err) {
        return k.adjtime(base, delta, olddelta, err);
    });
}

int adjtimex(struct timex* tx) noexcept {
    return kernel_call(tx);
}

int ntp_adjtime(struct timex* tx) noexcept {
    return kernel_call(tx);
}

int __adjtimex(struct timex* tx) {
    return kernel_call(tx);
}

int clock_adjtime(clockid_t clk, struct timex* tx) noexcept {
    if (clk != CLOCK_REALTIME) return fail(EINVAL);
    return kernel_call(tx);
}

int ntp_gettimex(struct ntptimeval* ntv) noexcept {
    struct timex tx {};
    const int rc = kernel_call(&tx);
    if (rc < 0) return rc;
    ntv->time.tv_sec = tx.time.tv_sec;
    ntv->time.tv_usec = (tx.status & STA_NANO) != 0 ? tx.time.tv_usec / 1000 : tx.time.tv_usec;
    ntv->maxerror = tx.maxerror;
    ntv->esterror = tx.esterror;
    ntv->tai = tx.tai;
    return rc;
}

} // extern "C"
