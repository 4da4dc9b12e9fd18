// fakemodem: a telephone modem (or a direct line) on a pty for the
// telephone time service driver's sandbox runs.
//
//   fakemodem [-l LOG] [-c CODES] [-d SECONDS] [-t TEMPLATES] [-T CODE]
//             [NUMBER=OUTCOME...] LINK
//
// Links LINK (/dev/acts0) to a pty's slave, which it holds open across the
// driver's calls, and plays a Hayes modem on the master (modem_sim.h): it
// echoes what it reads until a command holds E0, answers "OK", and gives a
// dialled NUMBER its OUTCOME: "busy", "no-carrier", "silent", or the name
// of a service's code in TEMPLATES (the kit's acts.tpl: "nist",
// "usno_second"), which connects ("CONNECT 9600") and then sends that code
// at each whole second, rendered for it, at most CODES (-c, 25) a call. A
// number not given gets no carrier. With -T CODE it is a direct line
// instead: each "T" the driver writes starts CODES seconds of CODE.
//
// DTR comes from the modem shim's log ($QUOR_MODEM_LOG, the shim preloaded
// into the daemon): a drop hangs up. LOG (-l) gets, a line each, what the
// driver wrote ("SECONDS OCTETS", escaped as in ptyplay's transcripts) and
// what the modem did ("SECONDS [dial 5551234: busy]", "[code 3]", "[dtr 0]",
// "[hang up]"), SECONDS on the system clock (the simulated one when that is
// preloaded, as the shim's). It ends after -d SECONDS (280); exits 2 on
// usage errors.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "modem_log.h"
#include "modem_sim.h"
#include "pty_link.h"
#include "ptyplay_fixture.h"

namespace {

// How often the shim's log is looked at: DTR is seen this late at most.
constexpr double LOG_PERIOD = 0.02;
// How long a write waits for room on the master before the rest goes.
constexpr double WRITE_PATIENCE = 2;

double now() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

int usage() {
    std::fprintf(stderr, "usage: fakemodem [-l LOG] [-c CODES] [-d SECONDS] [-t TEMPLATES] "
                         "[-T CODE] [NUMBER=OUTCOME...] LINK\n");
    return 2;
}

bool load_templates(const std::string& path, rckit::template_table* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "fakemodem: %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    std::string why;
    auto t = rckit::parse_templates(ss.str(), &why, rckit::file_include_reader(QUOR_KIT_TEMPLATES),
                                    path);
    if (!t) {
        std::fprintf(stderr, "fakemodem: %s\n", why.c_str());
        return false;
    }
    *out = std::move(*t);
    return true;
}

struct line_player {
    rckit::raw_pty pty;
    FILE* log = nullptr;

    void logged(double at, const std::string& text) const {
        if (log == nullptr) return;
        std::fprintf(log, "%.6f %s\n", at, text.c_str());
        std::fflush(log);
    }

    void write_all(const std::string& bytes) const {
        std::size_t done = 0;
        const double deadline = now() + WRITE_PATIENCE;
        while (done < bytes.size() && now() < deadline) {
            const ssize_t n = write(pty.master, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            pollfd p{pty.master, POLLOUT, 0};
            poll(&p, 1, 50);
        }
    }

    void flush(rckit::modem_sim& sim) const {
        for (const auto& n : sim.take_notes())
            logged(n.at, "[" + n.text + "]");
        const std::string out = sim.take_output();
        if (!out.empty()) write_all(out);
    }
};

} // namespace

int main(int argc, char** argv) {
    std::string log_path;
    std::string templates = std::string(QUOR_KIT_TEMPLATES) + "/acts.tpl";
    std::string direct;
    double seconds = 280;
    int codes = 25;
    int c;
    while ((c = getopt(argc, argv, "l:c:d:t:T:")) != -1) {
        switch (c) {
        case 'l':
            log_path = optarg;
            break;
        case 'c':
            codes = std::atoi(optarg);
            break;
        case 'd':
            seconds = std::atof(optarg);
            break;
        case 't':
            templates = optarg;
            break;
        case 'T':
            direct = optarg;
            break;
        default:
            return usage();
        }
    }
    if (argc - optind < 1 || codes < 1 || codes > 10000 || !(seconds > 0 && seconds <= 86400))
        return usage();
    rckit::template_table table;
    if (!load_templates(templates, &table)) return 2;
    rckit::modem_sim::settings set;
    set.codes = codes;
    if (!direct.empty()) {
        const auto it = table.find(direct);
        if (it == table.end()) {
            std::fprintf(stderr, "fakemodem: %s defines no %s\n", templates.c_str(),
                         direct.c_str());
            return 2;
        }
        set.direct = it->second;
    }
    for (int i = optind; i < argc - 1; ++i) {
        const std::string arg = argv[i];
        const std::size_t eq = arg.find('=');
        const auto outcome = eq == std::string::npos || eq == 0
                                 ? std::nullopt
                                 : rckit::parse_outcome(arg.substr(eq + 1), table);
        if (!outcome) {
            std::fprintf(stderr,
                         "fakemodem: %s: wants NUMBER=busy|no-carrier|silent|CODE, CODE a "
                         "template of %s\n",
                         arg.c_str(), templates.c_str());
            return 2;
        }
        set.numbers.insert_or_assign(arg.substr(0, eq), *outcome);
    }
    const std::string link = argv[argc - 1];

    line_player pl;
    if (!log_path.empty() && (pl.log = std::fopen(log_path.c_str(), "w")) == nullptr) {
        std::fprintf(stderr, "fakemodem: %s: %s\n", log_path.c_str(), std::strerror(errno));
        return 2;
    }
    if (!rckit::open_raw_pty(&pl.pty)) {
        std::fprintf(stderr, "fakemodem: no pty: %s\n", std::strerror(errno));
        return 2;
    }
    if (!rckit::replace_link(link, pl.pty.slave_path)) {
        std::fprintf(stderr, "fakemodem: link %s: %s\n", link.c_str(), std::strerror(errno));
        return 2;
    }
    rckit::modem_log_follower dtr_log;
    const char* shim_log = std::getenv("QUOR_MODEM_LOG");
    dtr_log.start(shim_log == nullptr ? "" : shim_log);
    std::printf("fakemodem: %s -> %s\n", link.c_str(), pl.pty.slave_path.c_str());
    std::fflush(stdout);

    rckit::modem_sim sim(std::move(set));
    const double end = now() + seconds;
    for (double t = now(); t < end; t = now()) {
        double wait = std::min(end, sim.next_due()) - t;
        if (dtr_log.active()) wait = std::min(wait, LOG_PERIOD);
        pollfd p{pl.pty.master, POLLIN, 0};
        const int ms = wait <= 0 ? 0 : static_cast<int>(std::ceil(wait * 1000));
        const bool readable = poll(&p, 1, ms) > 0;
        // DTR first: a driver raises it before it writes the number.
        for (const rckit::modem_log_line& l : dtr_log.next(pl.pty.slave_path))
            sim.dtr(l.dtr, static_cast<double>(l.sec) + static_cast<double>(l.nsec) / 1e9);
        pl.flush(sim);
        if (readable) {
            char buf[512];
            const ssize_t n = read(pl.pty.master, buf, sizeof buf);
            const double at = now();
            if (n > 0) {
                const std::string_view got(buf, static_cast<std::size_t>(n));
                pl.logged(at, rckit::escape(got));
                sim.read(got, at);
            } else if ((p.revents & POLLIN) == 0) {
                // A hung-up master polls at once: wait instead of spinning.
                usleep(static_cast<useconds_t>(LOG_PERIOD * 1e6));
            }
        }
        sim.run(now());
        pl.flush(sim);
    }
    unlink(link.c_str());
    if (pl.log != nullptr) std::fclose(pl.log);
    return 0;
}
