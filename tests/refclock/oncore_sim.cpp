// oncore_sim: a Motorola Oncore receiver on a pty for the driver's sandbox
// runs. It answers the driver's commands as a receiver of the chosen model
// would, and once asked for them sends every second, after the PPS edge at
// the whole second, the position/status message of that second and the
// TRAIM message with the chosen sawtooth. Each command it reads is logged
// with its time.
//
//     oncore_sim [-m MODEL] [-S SAWTOOTH] [-r N] [-T] [-f] [-s] [-g] [-b]
//                [-l LOG] [-P EDGEFILE] [-p PPSLINK] [-d SECONDS] LINK
//
// -m the model text of the identification ("R5122U" a UT, "P273T12" an
// M12; the channel count follows from it), -S the sawtooth in ns, -r
// TRAIM rejecting the solution every Nth second, -T no TRAIM messages, -f a failing self
// test, -s silence (nothing answered, nothing sent), -g the leap-second
// message announcing an insertion at the end of this month, -b the
// broadcast pages (no leap) when asked, -l the command log ("SECONDS ID
// HEX" a line), -P the edge file (else $QUOR_TEST_PPS_DIR/ptsN for the
// pty), -p a second link to the same pty (the PPS device), -d how long
// to run (120 s).
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "oncore_build.h"
#include "pps_fake.h"
#include "pty_link.h"

namespace {

namespace oc = rckit::oncore;

struct options {
    std::string model = "R5122U";
    int sawtooth = 0;
    int reject_every = 0;
    bool no_traim = false, fail_test = false, silent = false;
    bool leap_insert = false, broadcast = false;
    std::string log, edge_file, pps_link, link;
    double seconds = 120;
};

double now() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

int last_day(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

bool link_to(const std::string& link, const std::string& target) {
    if (rckit::replace_link(link, target)) return true;
    std::fprintf(stderr, "oncore_sim: link %s: %s\n", link.c_str(), std::strerror(errno));
    return false;
}

struct receiver {
    options opt;
    int channels = 8;
    int master = -1, slave = -1;
    std::string slave_path;
    FILE* log = nullptr;
    std::string in;
    // What the driver switched on and set.
    bool posn_on = false, traim_on = false, broadcast_on = false;
    int hold = 0; // 0 off, 1 position hold, 2 own survey
    uint32_t pps_offset = 0, cable_delay = 0;
    uint8_t mask = 10, pps_control = 1;
    uint32_t edges = 0;

    void send(const std::string& s) const {
        if (opt.silent) return;
        std::size_t at = 0;
        const double deadline = now() + 2;
        while (at < s.size() && now() < deadline) {
            const ssize_t n = write(master, s.data() + at, s.size() - at);
            if (n > 0)
                at += static_cast<std::size_t>(n);
            else
                poll(nullptr, 0, 5);
        }
    }

    void note(const std::string& body) const {
        if (log == nullptr) return;
        std::fprintf(log, "%.3f %s", now(), body.substr(0, 2).c_str());
        for (std::size_t i = 2; i < body.size(); ++i)
            std::fprintf(log, " %02x", static_cast<uint8_t>(body[i]));
        std::fprintf(log, "\n");
        std::fflush(log);
    }

    static uint32_t value32(const std::string& b) {
        return b.size() < 6
                   ? 0
                   : uint32_t{static_cast<uint8_t>(b[2])} << 24 |
                         uint32_t{static_cast<uint8_t>(b[3])} << 16 |
                         uint32_t{static_cast<uint8_t>(b[4])} << 8 | static_cast<uint8_t>(b[5]);
    }
    static std::string be32(uint32_t v) {
        return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                static_cast<char>(v)};
    }

    void answer(const std::string& b) {
        note(b);
        const std::string id = b.substr(0, 2);
        const uint8_t p0 = b.size() > 2 ? static_cast<uint8_t>(b[2]) : 0;
        const char* posn_id = channels == 6 ? "Ba" : channels == 12 ? "Ha" : "Ea";
        const char* traim_id = channels == 6 ? "Bn" : channels == 12 ? "Hn" : "En";
        if (id == "Cj") {
            send(oc::identification(opt.model, 1, 3));
        } else if (id == "Cf") {
            send(oc::message("Cf"));
        } else if (id == "Ca" || id == "Fa" || id == "Ia") {
            if (id == (channels == 6 ? "Ca" : channels == 12 ? "Ia" : "Fa"))
                send(oc::self_test(channels, opt.fail_test ? 0x05 : 0));
        } else if (id == posn_id) {
            posn_on = p0 == 1;
        } else if (id == traim_id) {
            traim_on = p0 == 1;
        } else if (id == "At" || id == "Gd") {
            if (p0 != 0xff) hold = p0 == 3 ? 2 : p0;
            if (id == "At") send(oc::message("At", std::string(1, static_cast<char>(hold))));
        } else if (id == "Ay") {
            if (p0 != 0xff) pps_offset = value32(b);
            send(oc::message("Ay", be32(pps_offset)));
        } else if (id == "Az") {
            if (p0 != 0xff) cable_delay = value32(b);
            send(oc::message("Az", be32(cable_delay)));
        } else if (id == "Ag") {
            if (p0 != 0xff) mask = p0;
            send(oc::message("Ag", std::string(1, static_cast<char>(mask))));
        } else if (id == "Gc") {
            pps_control = p0;
            send(oc::message("Gc", std::string(1, static_cast<char>(pps_control))));
        } else if (id == "Bd") {
            send(oc::message("Bd", std::string("\x01\x05\x06\x07\x00\x00\x0f\xff", 8)));
        } else if (id == "Bj") {
            send(oc::message("Bj", std::string(1, opt.leap_insert ? 1 : 0)));
        } else if (id == "Gj") {
            const oc::utc u = oc::utc_of(static_cast<int64_t>(now()));
            send(opt.leap_insert
                     ? oc::leap_message(18, 19, u.year, u.month, last_day(u.year, u.month))
                     : oc::leap_message(18, 18, u.year, u.month, 1));
        } else if (id == "Bl") {
            broadcast_on = opt.broadcast && p0 == 1;
        }
    }

    // Commands are framed as messages are; the body is what lies between
    // "@@" and the checksum.
    void take(const char* data, std::size_t n) {
        in.append(data, n);
        for (;;) {
            const std::size_t at = in.find("@@");
            if (at == std::string::npos) {
                if (in.size() > 1) in.erase(0, in.size() - 1);
                return;
            }
            const std::size_t end = in.find("\r\n", at + 2);
            if (end == std::string::npos) {
                in.erase(0, at);
                if (in.size() > 4096) in.clear();
                return;
            }
            if (end >= at + 5) {
                const std::string b = in.substr(at + 2, end - at - 3);
                if (oc::checksum(b) == static_cast<uint8_t>(in[end - 1])) answer(b);
            }
            in.erase(0, end + 2);
        }
    }

    void second(int64_t sec) {
        if (!opt.edge_file.empty()) rckit::write_pps_edge(opt.edge_file, ++edges, sec, 0);
        if (!posn_on) return;
        oc::posn p;
        p.channels = channels;
        p.when = oc::utc_of(sec);
        if (channels == 12) {
            p.status_hi = hold == 1 ? 0x80 : 0xe0;
            p.status_lo = hold == 2 ? 0x10 : 0;
        } else {
            p.status = hold == 1 ? 0x08 : 0x20;
        }
        send(oc::position(p));
        if (traim_on && !opt.no_traim)
            send(oc::traim(channels, opt.reject_every > 0 && edges % opt.reject_every == 0,
                           static_cast<int8_t>(opt.sawtooth)));
        if (broadcast_on) {
            send(oc::broadcast_leap(18, 0, 1, 18));
            send(oc::broadcast_week(2460, 1));
        }
    }

    bool open_pty() {
        rckit::raw_pty pty;
        if (!rckit::open_raw_pty(&pty)) {
            std::fprintf(stderr, "oncore_sim: no pty: %s\n", std::strerror(errno));
            return false;
        }
        master = pty.master;
        slave = pty.slave;
        slave_path = pty.slave_path;
        if (opt.edge_file.empty()) {
            const char* dir = std::getenv("QUOR_TEST_PPS_DIR");
            if (dir != nullptr && *dir != '\0')
                opt.edge_file = rckit::pty_edge_file(dir, slave_path);
        }
        if (!opt.edge_file.empty()) rckit::write_pps_edge(opt.edge_file, 0, 0, 0);
        return link_to(opt.link, slave_path) &&
               (opt.pps_link.empty() || link_to(opt.pps_link, slave_path));
    }

    int run() {
        channels = opt.model.starts_with("P") ? 12 : opt.model.starts_with("A") ? 6 : 8;
        if (!opt.log.empty() && (log = std::fopen(opt.log.c_str(), "w")) == nullptr) {
            std::fprintf(stderr, "oncore_sim: %s: %s\n", opt.log.c_str(), std::strerror(errno));
            return 2;
        }
        if (!open_pty()) return 2;
        std::printf("oncore_sim: %s on %s\n", opt.model.c_str(), slave_path.c_str());
        std::fflush(stdout);
        const double end = now() + opt.seconds;
        auto next = static_cast<int64_t>(now()) + 1;
        while (now() < end) {
            const double wait = static_cast<double>(next) - now();
            pollfd pfd{master, POLLIN, 0};
            const int ms = wait > 0 ? static_cast<int>(wait * 1000) + 1 : 0;
            if (poll(&pfd, 1, ms) > 0 && (pfd.revents & POLLIN)) {
                char buf[512];
                const ssize_t n = read(master, buf, sizeof buf);
                // Silent, it still logs what it reads; send() drops the answers.
                if (n > 0) take(buf, static_cast<std::size_t>(n));
            } else if (pfd.revents & (POLLHUP | POLLERR)) {
                poll(nullptr, 0, 20); // no reader yet
            }
            if (now() >= static_cast<double>(next)) {
                if (!opt.silent) second(next);
                ++next;
            }
        }
        return 0;
    }
};

int usage() {
    std::fprintf(stderr,
                 "usage: oncore_sim [-m MODEL] [-S SAWTOOTH] [-r N] [-T] [-f] [-s] [-g] [-b] "
                 "[-l LOG] [-P EDGEFILE] [-p PPSLINK] [-d SECONDS] LINK\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    receiver r;
    int c;
    while ((c = getopt(argc, argv, "m:S:r:Tfsgbl:P:p:d:")) != -1) {
        switch (c) {
        case 'm':
            r.opt.model = optarg;
            break;
        case 'S':
            r.opt.sawtooth = std::atoi(optarg);
            break;
        case 'r':
            r.opt.reject_every = std::atoi(optarg);
            break;
        case 'T':
            r.opt.no_traim = true;
            break;
        case 'f':
            r.opt.fail_test = true;
            break;
        case 's':
            r.opt.silent = true;
            break;
        case 'g':
            r.opt.leap_insert = true;
            break;
        case 'b':
            r.opt.broadcast = true;
            break;
        case 'l':
            r.opt.log = optarg;
            break;
        case 'P':
            r.opt.edge_file = optarg;
            break;
        case 'p':
            r.opt.pps_link = optarg;
            break;
        case 'd':
            r.opt.seconds = std::atof(optarg);
            break;
        default:
            return usage();
        }
    }
    if (optind + 1 != argc) return usage();
    r.opt.link = argv[optind];
    return r.run();
}
