// simclock_probe: a plain program that reads, steps, slews and tunes the
// system clock through the C library, checking what it sees. Run under
// libsimclock.so it must see the virtual clock; the host's clock is read
// straight from the kernel (a raw system call) for comparison.
//
//   simclock_probe run OFFSET   expect a virtual clock OFFSET seconds ahead,
//                               then step, slew and tune it
//   simclock_probe eperm        expect every setting call to fail with EPERM
//   simclock_probe offset       print virtual minus host time in seconds
//   simclock_probe slew         print the slew adjtime has still to do, in
//                               seconds (a read: nothing is changed)
//   simclock_probe freq         print the kernel's frequency in PPM (read only)
//   simclock_probe stamps       expect datagram arrival stamps on the
//                               program's clock, taken at the arrival
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/timex.h>
#include <time.h>
#include <unistd.h>

#include "host_clock.h"

namespace {

int failures = 0;

void check(bool ok, const std::string& what) {
    std::printf("%s: %s\n", ok ? "ok" : "FAIL", what.c_str());
    if (!ok) ++failures;
}

double mono_now() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

double virt_now() {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

// The virtual clock and a reference clock at one instant.
struct reading {
    double virt;
    double ref;
};

// The virtual clock read between two readings of the reference, keeping
// the narrowest of a few tries: a process descheduled between its reads
// must not show up as clock error.
reading read_against(double (*ref_now)()) {
    double best_gap = INFINITY;
    reading best{};
    for (int i = 0; i < 50 && best_gap > 2e-6; ++i) {
        const double r0 = ref_now();
        const double v = virt_now();
        const double r1 = ref_now();
        if (r1 - r0 < best_gap) {
            best_gap = r1 - r0;
            best = {v, (r0 + r1) / 2};
        }
    }
    return best;
}

// Virtual minus host time.
double offset() {
    const reading r = read_against(host_now);
    return r.virt - r.ref;
}

void pause_for(double seconds) {
    struct timespec ts {};
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
    nanosleep(&ts, nullptr);
}

std::string num(const char* label, double v) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s (%.6f)", label, v);
    return buf;
}

void check_reads(double want) {
    check(std::fabs(offset() - want) < 0.5, num("clock_gettime shows the offset", offset()));
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    const double g = static_cast<double>(tv.tv_sec) + tv.tv_usec * 1e-6 - host_now();
    check(std::fabs(g - want) < 0.5, num("gettimeofday shows the offset", g));
    const double t = static_cast<double>(time(nullptr)) - host_now();
    check(std::fabs(t - want) < 1.5, num("time shows the offset", t));
}

void check_steps() {
    double before = offset();
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_sec += 100;
    check(clock_settime(CLOCK_REALTIME, &ts) == 0, "clock_settime works");
    check(std::fabs(offset() - before - 100) < 0.1,
          num("clock_settime steps 100 s", offset() - before));

    before = offset();
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    tv.tv_sec -= 50;
    check(settimeofday(&tv, nullptr) == 0, "settimeofday works");
    check(std::fabs(offset() - before + 50) < 0.1,
          num("settimeofday steps -50 s", offset() - before));

    before = offset();
    struct timex tx {};
    tx.modes = ADJ_SETOFFSET | ADJ_NANO;
    tx.time.tv_sec = 2;
    tx.time.tv_usec = 500000000;
    check(ntp_adjtime(&tx) >= 0, "ntp_adjtime ADJ_SETOFFSET works");
    check(std::fabs(offset() - before - 2.5) < 0.1,
          num("ADJ_SETOFFSET steps 2.5 s", offset() - before));
}

void check_slew() {
    const double before = offset();
    struct timeval delta {
        0, 2000
    }, old{};
    check(adjtime(&delta, nullptr) == 0, "adjtime works");
    pause_for(0.4);
    // The slew goes on while the slew left and the offset are read: take
    // the offset on both sides of the reading.
    int rc = -1;
    double gained = 0;
    for (int i = 0; i < 50; ++i) {
        const double o0 = offset();
        rc = adjtime(nullptr, &old);
        const double o1 = offset();
        gained = (o0 + o1) / 2 - before;
        if (o1 - o0 < 5e-6) break;
    }
    check(rc == 0, "adjtime reads the slew left");
    const double left = static_cast<double>(old.tv_sec) + old.tv_usec * 1e-6;
    check(left > 0 && left < 0.002, num("part of the slew is left", left));
    check(std::fabs(gained - (0.002 - left)) < 50e-6,
          num("the clock gained the slewed part", gained));
    struct timeval zero {
        0, 0
    };
    check(adjtime(&zero, &old) == 0 && (old.tv_sec != 0 || old.tv_usec != 0),
          "a zero adjtime cancels the slew left");
    check(adjtime(nullptr, &old) == 0 && old.tv_sec == 0 && old.tv_usec == 0, "no slew is left");
}

void check_frequency() {
    struct timex tx {};
    tx.modes = ADJ_FREQUENCY;
    tx.freq = 100L << 16;
    check(ntp_adjtime(&tx) >= 0 && tx.freq == (100L << 16), "ADJ_FREQUENCY sets 100 PPM");
    const reading r0 = read_against(mono_now);
    pause_for(0.5);
    const reading r1 = read_against(mono_now);
    const double gain = (r1.virt - r0.virt) - (r1.ref - r0.ref);
    const double want = (r1.ref - r0.ref) * 100e-6;
    check(std::fabs(gain - want) < 20e-6, num("the clock runs 100 PPM fast", gain));
    tx = {};
    tx.modes = ADJ_FREQUENCY;
    ntp_adjtime(&tx);
}

void check_pll() {
    struct timex tx {};
    tx.modes = ADJ_OFFSET | ADJ_MAXERROR | ADJ_ESTERROR | ADJ_STATUS | ADJ_TIMECONST;
    tx.status = STA_PLL;
    tx.offset = 1000;
    tx.constant = 2;
    tx.maxerror = tx.esterror = 16;
    const int rc = ntp_adjtime(&tx);
    check(rc == TIME_OK, num("the kernel loop takes an offset", rc));
    tx = {};
    ntp_adjtime(&tx);
    check((tx.status & STA_PLL) != 0 && tx.offset > 0 && tx.offset <= 1000,
          num("the loop holds the offset", static_cast<double>(tx.offset)));
}

void check_eperm() {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    errno = 0;
    check(clock_settime(CLOCK_REALTIME, &ts) == -1 && errno == EPERM, "clock_settime: EPERM");
    struct timeval tv {
        0, 1000
    };
    errno = 0;
    check(adjtime(&tv, nullptr) == -1 && errno == EPERM, "adjtime: EPERM");
    gettimeofday(&tv, nullptr);
    errno = 0;
    check(settimeofday(&tv, nullptr) == -1 && errno == EPERM, "settimeofday: EPERM");
    struct timex tx {};
    tx.modes = ADJ_FREQUENCY;
    errno = 0;
    check(ntp_adjtime(&tx) == -1 && errno == EPERM, "ntp_adjtime: EPERM");
    tx = {};
    check(ntp_adjtime(&tx) >= 0, "ntp_adjtime reads still work");
}

// The arrival stamp of a datagram sent to oneself and read a while later:
// it must show the (virtual) time of the sending, not that of the reading.
void check_stamps() {
    struct stamp_kind {
        const char* name;
        int option;
        int type;
        bool batch; // read with recvmmsg
    };
    static constexpr stamp_kind kinds[] = {
        {"SO_TIMESTAMPNS", SO_TIMESTAMPNS, SCM_TIMESTAMPNS, false},
        {"SO_TIMESTAMP", SO_TIMESTAMP, SCM_TIMESTAMP, false},
        {"SO_TIMESTAMPNS through recvmmsg", SO_TIMESTAMPNS, SCM_TIMESTAMPNS, true},
    };
    for (const stamp_kind& k : kinds) {
        const std::string name = k.name;
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        const int on = 1;
        auto* sa = reinterpret_cast<struct sockaddr*>(&addr);
        if (fd < 0 || bind(fd, sa, sizeof addr) != 0 || getsockname(fd, sa, &len) != 0 ||
            setsockopt(fd, SOL_SOCKET, k.option, &on, sizeof on) != 0) {
            check(false, name + ": a stamping loopback socket");
            if (fd >= 0) close(fd);
            continue;
        }
        // The kernel may switch its stamping on a little after the first
        // socket asks for it.
        pause_for(0.1);
        const double sent0 = virt_now();
        const bool sent = sendto(fd, "x", 1, 0, sa, sizeof addr) == 1;
        const double sent1 = virt_now();
        pause_for(0.2);
        char data[8];
        struct iovec iov {
            data, sizeof data
        };
        alignas(struct cmsghdr) unsigned char control[256];
        struct msghdr msg {};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        double stamp = NAN;
        mmsghdr batch{msg, 0};
        const bool got =
            sent && (k.batch ? recvmmsg(fd, &batch, 1, 0, nullptr) == 1 && batch.msg_len == 1
                             : recvmsg(fd, &msg, 0) == 1);
        if (k.batch) msg = batch.msg_hdr;
        if (got) {
            for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != k.type) continue;
                if (k.type == SCM_TIMESTAMPNS) {
                    struct timespec ts {};
                    std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                    stamp = static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
                } else {
                    struct timeval tv {};
                    std::memcpy(&tv, CMSG_DATA(c), sizeof tv);
                    stamp = static_cast<double>(tv.tv_sec) + tv.tv_usec * 1e-6;
                }
            }
        }
        close(fd);
        check(stamp >= sent0 - 1e-3 && stamp <= sent1 + 1e-3,
              num((name + " stamps the sending on this clock, seconds after it").c_str(),
                  stamp - sent0));
    }
}

} // namespace

int main(int argc, char** argv) {
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "offset") {
        std::printf("%.6f\n", offset());
        return 0;
    }
    if (cmd == "slew") {
        struct timeval left {};
        if (adjtime(nullptr, &left) != 0) return 1;
        std::printf("%.6f\n", static_cast<double>(left.tv_sec) + left.tv_usec * 1e-6);
        return 0;
    }
    if (cmd == "freq") {
        struct timex tx {};
        if (ntp_adjtime(&tx) < 0) {
            std::perror("simclock_probe: ntp_adjtime");
            return 1;
        }
        std::printf("%.3f\n", static_cast<double>(tx.freq) / 65536.0);
        return 0;
    }
    if ((cmd == "run" || cmd == "eperm") && !clock_setting_is_safe()) {
        std::fprintf(stderr, "simclock_probe: run under libsimclock.so or the sandbox\n");
        return 2;
    }
    if (cmd == "run" && argc > 2) {
        check_reads(std::atof(argv[2]));
        check_steps();
        check_slew();
        check_frequency();
        check_pll();
    } else if (cmd == "eperm") {
        check_eperm();
    } else if (cmd == "stamps") {
        check_stamps();
    } else {
        std::fprintf(stderr,
                     "usage: simclock_probe run OFFSET | eperm | offset | slew | freq | stamps\n");
        return 2;
    }
    return failures == 0 ? 0 : 1;
}
