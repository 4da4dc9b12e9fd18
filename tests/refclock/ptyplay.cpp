// ptyplay: plays a recorded clock to a driver through a pseudo-terminal.
//
//   ptyplay [-t TRANSCRIPT] [-e SECONDS] [-P EDGEFILE] FIXTURE LINK
//   ptyplay --offset FIXTURE
//
// Links LINK (/dev/gps0 ...) to a new pty's slave and plays FIXTURE on the
// master (see ptyplay_fixture.h): its steps run at their times after the
// fixture's start on the system clock, "expect" waits (at most -e seconds,
// 30) for the driver to write the octets, "pps" writes an edge for the PPS
// fake: into EDGEFILE (-P), else into $QUOR_TEST_PPS_DIR/ptsN for the pty.
// Everything the driver writes goes to TRANSCRIPT (-t), one line per read:
// seconds after the start and the octets escaped. Exits 0 after the last
// step, 1 when an expectation is not met, 2 on usage errors.
//
// --offset prints the SIMCLOCK_OFFSET under which the simulated clock
// reads the fixture's start now; run ptyplay and the daemon with it and
// one SIMCLOCK_STATE, and the recorded time codes are current.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "pps_fake.h"
#include "ptyplay_fixture.h"

namespace {

double now() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct player {
    rckit::fixture fx;
    int master = -1;
    int slave = -1;
    std::string slave_path;
    std::string edge_file;
    FILE* transcript = nullptr;
    double expect_timeout = 30;
    std::string heard; // driver writes not yet matched by an expect
    uint32_t edges = 0;

    double since_start() const { return now() - static_cast<double>(fx.start); }

    // Reads what the driver wrote, waiting at most `wait` seconds for it.
    void listen(double wait) {
        pollfd p{master, POLLIN, 0};
        const int ms = wait <= 0 ? 0 : static_cast<int>(wait * 1000) + 1;
        if (poll(&p, 1, ms) <= 0 || !(p.revents & POLLIN)) return;
        char buf[512];
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) return;
        const std::string got(buf, static_cast<std::size_t>(n));
        heard += got;
        if (transcript != nullptr) {
            std::fprintf(transcript, "%.3f %s\n", since_start(), rckit::escape(got).c_str());
            std::fflush(transcript);
        }
    }

    void wait_until(double at) {
        for (double left = at - since_start(); left > 0; left = at - since_start())
            listen(left < 0.05 ? left : 0.05);
    }

    bool expect(const std::string& bytes) {
        const double deadline = now() + expect_timeout;
        for (;;) {
            const std::size_t pos = heard.find(bytes);
            if (pos != std::string::npos) {
                heard.erase(0, pos + bytes.size());
                return true;
            }
            if (now() >= deadline) return false;
            listen(0.05);
        }
    }

    void send(const std::string& bytes) const {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = write(master, bytes.data() + done, bytes.size() - done);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                pollfd p{master, POLLOUT, 0};
                poll(&p, 1, 50);
                continue;
            }
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }

    void pulse(double at) const {
        if (edge_file.empty()) return;
        const double t = static_cast<double>(fx.start) + at;
        const auto sec = static_cast<int64_t>(t);
        const auto nsec = static_cast<long>((t - static_cast<double>(sec)) * 1e9);
        rckit::write_pps_edge(edge_file, edges + 1, sec, nsec);
    }

    int play() {
        for (const rckit::fixture_step& s : fx.steps) {
            switch (s.what) {
            case rckit::fixture_step::kind::send: {
                wait_until(s.at);
                timespec t{};
                clock_gettime(CLOCK_REALTIME, &t); // the moment it leaves at
                send(s.reply.render(t.tv_sec, t.tv_nsec));
                break;
            }
            case rckit::fixture_step::kind::pps:
                wait_until(s.at);
                pulse(s.at);
                ++edges;
                break;
            case rckit::fixture_step::kind::expect:
                if (!expect(s.bytes)) {
                    std::fprintf(stderr, "ptyplay: the driver did not write \"%s\" within %.0f s\n",
                                 rckit::escape(s.bytes).c_str(), expect_timeout);
                    return 1;
                }
                break;
            case rckit::fixture_step::kind::end:
                wait_until(s.at);
                break;
            }
        }
        return 0;
    }
};

bool read_file(const char* path, std::string* text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::stringstream ss;
    ss << in.rdbuf();
    *text = ss.str();
    return true;
}

bool load(const char* path, rckit::fixture* fx) {
    std::string text;
    if (!read_file(path, &text)) {
        std::fprintf(stderr, "ptyplay: %s: %s\n", path, std::strerror(errno));
        return false;
    }
    std::string why;
    const auto f =
        rckit::parse_fixture(text, &why, rckit::file_include_reader(QUOR_KIT_TEMPLATES), path);
    if (!f) {
        std::fprintf(stderr, "ptyplay: %s: %s\n", path, why.c_str());
        return false;
    }
    *fx = *f;
    return true;
}

bool open_pty(player& pl, const char* link) {
    pl.master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    char name[64];
    if (pl.master < 0 || grantpt(pl.master) != 0 || unlockpt(pl.master) != 0 ||
        ptsname_r(pl.master, name, sizeof name) != 0) {
        std::fprintf(stderr, "ptyplay: no pty: %s\n", std::strerror(errno));
        return false;
    }
    pl.slave_path = name;
    // Held open so that the line stays up while the driver opens and closes
    // it; raw and without echo until the driver sets it up, so that nothing
    // sent comes back as if the driver had written it.
    pl.slave = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
    termios t{};
    if (pl.slave >= 0 && tcgetattr(pl.slave, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(pl.slave, TCSANOW, &t);
    }
    unlink(link);
    if (symlink(name, link) != 0) {
        std::fprintf(stderr, "ptyplay: link %s: %s\n", link, std::strerror(errno));
        return false;
    }
    return true;
}

int usage() {
    std::fprintf(stderr, "usage: ptyplay [-t TRANSCRIPT] [-e SECONDS] [-P EDGEFILE] FIXTURE LINK\n"
                         "       ptyplay --offset FIXTURE\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--offset") == 0) {
        rckit::fixture fx;
        if (!load(argv[2], &fx)) return 2;
        std::printf("%.9f\n", static_cast<double>(fx.start) - now());
        return 0;
    }
    player pl;
    const char* transcript = nullptr;
    int c;
    while ((c = getopt(argc, argv, "t:e:P:")) != -1) {
        switch (c) {
        case 't':
            transcript = optarg;
            break;
        case 'e':
            pl.expect_timeout = std::atof(optarg);
            break;
        case 'P':
            pl.edge_file = optarg;
            break;
        default:
            return usage();
        }
    }
    if (argc - optind != 2) return usage();
    if (!load(argv[optind], &pl.fx)) return 2;
    const char* link = argv[optind + 1];
    if (transcript != nullptr && (pl.transcript = std::fopen(transcript, "w")) == nullptr) {
        std::fprintf(stderr, "ptyplay: %s: %s\n", transcript, std::strerror(errno));
        return 2;
    }
    if (!open_pty(pl, link)) return 2;
    if (pl.edge_file.empty()) {
        const char* dir = std::getenv("QUOR_TEST_PPS_DIR");
        if (dir != nullptr && *dir != '\0') pl.edge_file = rckit::pty_edge_file(dir, pl.slave_path);
    }
    std::printf("ptyplay: %s -> %s\n", link, pl.slave_path.c_str());
    std::fflush(stdout);
    const int rc = pl.play();
    unlink(link);
    if (pl.transcript != nullptr) std::fclose(pl.transcript);
    return rc;
}
