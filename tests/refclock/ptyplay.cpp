// ptyplay: plays a recorded clock to a driver through a pseudo-terminal,
// or to a TCP client.
//
//   ptyplay [-t TRANSCRIPT] [-e SECONDS] [-P EDGEFILE] FIXTURE LINK
//   ptyplay --listen HOST:PORT [-t TRANSCRIPT] [-e SECONDS] [-P EDGEFILE] FIXTURE LINK
//   ptyplay --offset FIXTURE
//
// Links LINK (/dev/gps0 ...) to a new pty's slave and plays FIXTURE on the
// master (see ptyplay_fixture.h): its steps run at their times after the
// fixture's start on the system clock, "expect" waits (at most -e seconds,
// 30) for the driver to write the octets, "pps" writes an edge for the PPS
// fake: into EDGEFILE (-P), else into $QUOR_TEST_PPS_DIR/ptsN for the pty.
// Rules answer the driver's writes and, from $QUOR_MODEM_LOG, its changes
// of RTS and DTR; "at S dsr" and "at S dcd" write $QUOR_MODEM_INPUTS/ptsN
// for the modem shim. "at S close" closes the master (the driver reads end
// of file) and links a fresh pty at LINK.
//
// With --listen, LINK is linked to the text "HOST:PORT" (a loopback
// address only; port 0 takes a free one, and the link names it) and the
// timeline plays to the connection accepted last; octets due while none
// is up are dropped and counted, and "close" ends the connection.
//
// Everything the driver writes goes to TRANSCRIPT (-t), one line per read:
// seconds after the start and the octets escaped; "[connect ADDRESS]",
// "[close]" and "[pty PATH]" lines say when the link changed. Exits 0
// after the last step, 1 when an expectation is not met, 2 on usage
// errors.
//
// --offset prints the SIMCLOCK_OFFSET under which the simulated clock
// reads the fixture's start now; run ptyplay and the daemon with it and
// one SIMCLOCK_STATE, and the recorded time codes are current.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "line_check.h"
#include "modem_log.h"
#include "pps_fake.h"
#include "pty_link.h"
#include "ptyplay_fixture.h"

namespace {

// Driver writes kept for "expect": enough for any expectation, bounded
// whatever the driver writes.
constexpr std::size_t HEARD_KEPT = 1 << 16;
// How long a send waits for room on the master before the rest is dropped.
constexpr double SEND_PATIENCE = 2;

double now() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void split_time(double t, int64_t* sec, long* nsec) {
    *sec = static_cast<int64_t>(t);
    *nsec = static_cast<long>((t - static_cast<double>(*sec)) * 1e9);
    if (*nsec < 0) *nsec = 0;
    if (*nsec > 999999999) *nsec = 999999999;
}

std::string render(const rckit::send_template& t, double when) {
    int64_t sec = 0;
    long nsec = 0;
    split_time(when, &sec, &nsec);
    return t.render(sec, nsec);
}

struct pending_send {
    double due;
    std::string bytes;
};

struct player {
    rckit::fixture fx;
    std::string link;
    // The pty (master, and the slave held open so that the line stays up
    // while the driver opens and closes it) or, with --listen, the
    // listening socket and the connection.
    int master = -1;
    int slave = -1;
    std::string slave_path;
    bool tcp = false;
    std::string listen_text;
    int listener = -1;
    int conn = -1;
    uint64_t dropped = 0;

    std::string edge_file;
    bool edge_file_given = false;
    FILE* transcript = nullptr;
    double expect_timeout = 30;
    std::string heard; // driver writes not yet matched by an expect
    uint32_t edges = 0;

    std::vector<std::string> rule_tails; // per rule: the end of what it has looked at
    std::vector<pending_send> pending;

    rckit::modem_log_follower modem_log;
    int rts = 0;
    int dtr = 0;
    int rts_rises = 0; // not yet taken by "expect rts"
    std::string inputs_dir;
    rckit::modem_inputs inputs;
    bool inputs_set = false; // until a step sets them, the shim shows its default

    double since_start() const { return now() - static_cast<double>(fx.start); }

    void note(const std::string& what) const {
        if (transcript == nullptr) return;
        std::fprintf(transcript, "%.3f [%s]\n", since_start(), what.c_str());
        std::fflush(transcript);
    }

    int data_fd() const { return tcp ? conn : master; }

    // ---- what the driver writes ----

    void heard_from_driver(const std::string& got, double when) {
        if (transcript != nullptr) {
            std::fprintf(transcript, "%.3f %s\n", when - static_cast<double>(fx.start),
                         rckit::escape(got).c_str());
            std::fflush(transcript);
        }
        heard += got;
        if (heard.size() > HEARD_KEPT) heard.erase(0, heard.size() - HEARD_KEPT);
        for (std::size_t i = 0; i < fx.rules.size(); ++i) {
            const rckit::fixture_rule& r = fx.rules[i];
            if (r.on != rckit::fixture_rule::trigger::bytes) continue;
            std::string seen = rule_tails[i] + got;
            std::size_t from = 0;
            for (std::size_t pos = seen.find(r.bytes); pos != std::string::npos;
                 pos = seen.find(r.bytes, from)) {
                from = pos + r.bytes.size();
                queue(r, when);
            }
            const std::size_t keep = std::min(seen.size() - from, r.bytes.size() - 1);
            rule_tails[i] = seen.substr(seen.size() - keep);
        }
    }

    void queue(const rckit::fixture_rule& r, double when) {
        const double due = when + r.after;
        pending.push_back({due, render(r.reply, due)});
    }

    void read_driver() {
        const int fd = data_fd();
        if (fd < 0) return;
        char buf[512];
        const ssize_t n = read(fd, buf, sizeof buf);
        const double when = now();
        if (n > 0) {
            heard_from_driver(std::string(buf, static_cast<std::size_t>(n)), when);
        } else if (tcp && (n == 0 || (errno != EAGAIN && errno != EINTR))) {
            drop_connection();
        }
    }

    void accept_connection() {
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        const int c = accept4(listener, reinterpret_cast<sockaddr*>(&from), &len,
                              SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c < 0) return;
        if (conn >= 0) drop_connection(); // the client that came last is served
        conn = c;
        char host[INET6_ADDRSTRLEN] = "?";
        int port = 0;
        if (from.ss_family == AF_INET) {
            const auto* a = reinterpret_cast<const sockaddr_in*>(&from);
            inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
            port = ntohs(a->sin_port);
        } else if (from.ss_family == AF_INET6) {
            const auto* a = reinterpret_cast<const sockaddr_in6*>(&from);
            inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
            port = ntohs(a->sin6_port);
        }
        note("connect " + std::string(host) + ":" + std::to_string(port));
    }

    void drop_connection() {
        if (conn < 0) return;
        close(conn);
        conn = -1;
        note("close");
    }

    // ---- the modem log ----

    void read_modem_log() {
        for (const rckit::modem_log_line& l : modem_log.next(slave_path)) {
            const double when = static_cast<double>(l.sec) + static_cast<double>(l.nsec) / 1e9;
            using trig = rckit::fixture_rule::trigger;
            if (l.rts != rts) {
                if (l.rts == 1) ++rts_rises;
                fire(l.rts == 1 ? trig::rts_rise : trig::rts_fall, when);
            }
            if (l.dtr != dtr) fire(l.dtr == 1 ? trig::dtr_rise : trig::dtr_fall, when);
            rts = l.rts;
            dtr = l.dtr;
        }
    }

    void fire(rckit::fixture_rule::trigger on, double when) {
        for (const rckit::fixture_rule& r : fx.rules)
            if (r.on == on) queue(r, when);
    }

    // Starts reading the modem log at its end: what is there is of
    // earlier runs.
    void open_modem_log() {
        const char* path = std::getenv("QUOR_MODEM_LOG");
        modem_log.start(path == nullptr ? "" : path);
    }

    // ---- sending ----

    void send(const std::string& bytes) {
        if (tcp && conn < 0) {
            dropped += bytes.size();
            return;
        }
        std::size_t done = 0;
        double stuck_since = now();
        while (done < bytes.size()) {
            const int fd = data_fd();
            if (fd < 0) break;
            const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                stuck_since = now();
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR) &&
                now() - stuck_since < SEND_PATIENCE) {
                pollfd p{fd, POLLOUT, 0};
                poll(&p, 1, 50);
                continue;
            }
            if (tcp) drop_connection();
            break;
        }
        dropped += bytes.size() - done;
    }

    void send_due() {
        const double t = now();
        // In the order they fell due.
        std::stable_sort(
            pending.begin(), pending.end(),
            [](const pending_send& a, const pending_send& b) { return a.due < b.due; });
        while (!pending.empty() && pending.front().due <= t) {
            const std::string bytes = pending.front().bytes;
            pending.erase(pending.begin());
            send(bytes);
        }
    }

    // ---- waiting ----

    // Serves the link, the modem log and the rules for at most `wait`
    // seconds, returning early when the driver wrote something.
    void service(double wait) {
        send_due();
        read_modem_log();
        double limit = wait;
        if (!pending.empty()) limit = std::min(limit, pending.front().due - now());
        if (modem_log.active()) limit = std::min(limit, 0.02);
        limit = std::max(limit, 0.0);
        pollfd p[2];
        int n = 0;
        const int fd = data_fd();
        if (fd >= 0) p[n++] = {fd, POLLIN, 0};
        if (tcp) p[n++] = {listener, POLLIN, 0};
        const int ms = limit <= 0 ? 0 : static_cast<int>(limit * 1000) + 1;
        if (poll(p, static_cast<nfds_t>(n), ms) > 0) {
            for (int i = 0; i < n; ++i) {
                if (p[i].revents == 0) continue;
                if (p[i].fd == listener) {
                    accept_connection();
                } else if ((p[i].revents & POLLIN) != 0 || tcp) {
                    read_driver();
                } else if (!tcp) {
                    // A hung-up master (no slave open yet) polls at once:
                    // wait instead of spinning.
                    usleep(static_cast<useconds_t>(std::min(limit, 0.02) * 1e6));
                }
            }
        }
        send_due();
        read_modem_log();
    }

    void wait_until(double at) {
        for (double left = at - since_start(); left > 0; left = at - since_start())
            service(std::min(left, 0.05));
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
            service(0.05);
        }
    }

    bool expect_rts() {
        const double deadline = now() + expect_timeout;
        while (rts_rises == 0) {
            if (now() >= deadline) return false;
            service(0.05);
        }
        --rts_rises;
        return true;
    }

    bool expect_line(const rckit::line_settings& want, rckit::line_settings* have) {
        const double deadline = now() + expect_timeout;
        for (;;) {
            termios t{};
            if (slave >= 0 && tcgetattr(slave, &t) == 0) {
                *have = rckit::settings_of(t);
                if (rckit::line_meets(*have, want)) return true;
            }
            if (now() >= deadline) return false;
            service(0.05);
        }
    }

    void pulse(double at) const {
        if (edge_file.empty()) return;
        const double t = static_cast<double>(fx.start) + at;
        const auto sec = static_cast<int64_t>(t);
        const auto nsec = static_cast<long>((t - static_cast<double>(sec)) * 1e9);
        rckit::write_pps_edge(edge_file, edges + 1, sec, nsec);
    }

    void set_input(int bit, int level) {
        if (bit == TIOCM_DSR) inputs.dsr = level;
        if (bit == TIOCM_CD) inputs.dcd = level;
        inputs_set = true;
        write_inputs();
    }

    void write_inputs() const {
        if (tcp || inputs_dir.empty() || !inputs_set) return;
        const std::string path = rckit::pty_edge_file(inputs_dir, slave_path); // dir/ptsN
        if (!path.empty()) rckit::write_modem_inputs(path, inputs);
    }

    // ---- the link ----

    bool open_pty() {
        rckit::raw_pty pty;
        if (!rckit::open_raw_pty(&pty)) {
            std::fprintf(stderr, "ptyplay: no pty: %s\n", std::strerror(errno));
            return false;
        }
        master = pty.master;
        slave = pty.slave;
        slave_path = pty.slave_path;
        rts = dtr = 0;
        write_inputs();
        if (!edge_file_given) {
            const char* dir = std::getenv("QUOR_TEST_PPS_DIR");
            if (dir != nullptr && *dir != '\0') edge_file = rckit::pty_edge_file(dir, slave_path);
        }
        return make_link(slave_path);
    }

    bool make_link(const std::string& target) const {
        if (!rckit::replace_link(link, target)) {
            std::fprintf(stderr, "ptyplay: link %s: %s\n", link.c_str(), std::strerror(errno));
            return false;
        }
        return true;
    }

    // The pty hangs up (the driver reads end of file) and a fresh one takes
    // its place; over TCP the connection ends.
    bool close_link() {
        if (tcp) {
            drop_connection();
            return true;
        }
        close(master);
        if (slave >= 0) close(slave);
        master = slave = -1;
        note("close");
        if (!open_pty()) return false;
        note("pty " + slave_path);
        return true;
    }

    int play() {
        rule_tails.assign(fx.rules.size(), "");
        using kind = rckit::fixture_step::kind;
        for (const rckit::fixture_step& s : fx.steps) {
            switch (s.what) {
            case kind::send:
                wait_until(s.at);
                send(render(s.reply, std::max(now(), static_cast<double>(fx.start) + s.at)));
                break;
            case kind::pps:
                wait_until(s.at);
                pulse(s.at);
                ++edges;
                break;
            case kind::expect:
                if (!expect(s.bytes)) {
                    std::fprintf(stderr, "ptyplay: the driver did not write \"%s\" within %.0f s\n",
                                 rckit::escape(s.bytes).c_str(), expect_timeout);
                    return 1;
                }
                break;
            case kind::expect_rts:
                if (!expect_rts()) {
                    std::fprintf(stderr,
                                 "ptyplay: line %d: the driver did not raise RTS within %.0f s\n",
                                 s.line, expect_timeout);
                    return 1;
                }
                break;
            case kind::expect_line: {
                rckit::line_settings have;
                if (!expect_line(s.line_wanted, &have)) {
                    std::fprintf(stderr, "ptyplay: line %d: the line is %s, not %s\n", s.line,
                                 rckit::describe_line(have).c_str(), s.line_wanted.text.c_str());
                    return 1;
                }
                break;
            }
            case kind::modem_input:
                wait_until(s.at);
                set_input(s.modem_bit, s.level);
                break;
            case kind::close:
                wait_until(s.at);
                if (!close_link()) return 2;
                break;
            case kind::end:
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

// HOST:PORT with a loopback HOST (127.0.0.0/8, ::1 or [::1]); the
// listening socket, its port in *port.
int listen_on(const std::string& text, std::string* host_out, int* port) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) return -1;
    std::string host = text.substr(0, colon);
    const std::string port_text = text.substr(colon + 1);
    char* end = nullptr;
    const long p = std::strtol(port_text.c_str(), &end, 10);
    if (port_text.empty() || *end != '\0' || p < 0 || p > 65535) return -1;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    sockaddr_storage a{};
    socklen_t len = 0;
    auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
    if (inet_pton(AF_INET, host.c_str(), &a4->sin_addr) == 1) {
        if ((ntohl(a4->sin_addr.s_addr) >> 24) != 127) return -1;
        a4->sin_family = AF_INET;
        a4->sin_port = htons(static_cast<uint16_t>(p));
        len = sizeof *a4;
    } else if (inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) == 1) {
        if (!IN6_IS_ADDR_LOOPBACK(&a6->sin6_addr)) return -1;
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(static_cast<uint16_t>(p));
        len = sizeof *a6;
    } else {
        return -1;
    }
    const int fd = socket(a.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -2;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(fd);
        return -2;
    }
    *port = ntohs(a.ss_family == AF_INET ? a4->sin_port : a6->sin6_port);
    *host_out = host;
    return fd;
}

int usage() {
    std::fprintf(stderr,
                 "usage: ptyplay [--listen HOST:PORT] [-t TRANSCRIPT] [-e SECONDS] [-P EDGEFILE] "
                 "FIXTURE LINK\n"
                 "       ptyplay --offset FIXTURE\n");
    return 2;
}

bool pty_only(const rckit::fixture& fx, std::string* step) {
    using kind = rckit::fixture_step::kind;
    for (const auto& s : fx.steps) {
        if (s.what == kind::expect_line || s.what == kind::modem_input ||
            s.what == kind::expect_rts) {
            *step = "line " + std::to_string(s.line);
            return true;
        }
    }
    for (const auto& r : fx.rules) {
        if (r.on != rckit::fixture_rule::trigger::bytes) {
            *step = "line " + std::to_string(r.line);
            return true;
        }
    }
    return false;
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
    int first = 1;
    if (argc > 2 && std::strcmp(argv[1], "--listen") == 0) {
        pl.tcp = true;
        pl.listen_text = argv[2];
        first = 3;
    }
    argv[first - 1] = argv[0];
    argc -= first - 1;
    argv += first - 1;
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
            pl.edge_file_given = true;
            break;
        default:
            return usage();
        }
    }
    if (argc - optind != 2) return usage();
    if (!load(argv[optind], &pl.fx)) return 2;
    pl.link = argv[optind + 1];
    std::string where;
    if (pl.tcp && pty_only(pl.fx, &where)) {
        std::fprintf(stderr, "ptyplay: %s: %s wants a pty, not --listen\n", argv[optind],
                     where.c_str());
        return 2;
    }
    const char* inputs = std::getenv("QUOR_MODEM_INPUTS");
    if (inputs != nullptr) pl.inputs_dir = inputs;
    for (const auto& s : pl.fx.steps) {
        if (s.what == rckit::fixture_step::kind::modem_input && pl.inputs_dir.empty()) {
            std::fprintf(stderr, "ptyplay: line %d: dsr and dcd need $QUOR_MODEM_INPUTS\n", s.line);
            return 2;
        }
    }
    if (transcript != nullptr && (pl.transcript = std::fopen(transcript, "w")) == nullptr) {
        std::fprintf(stderr, "ptyplay: %s: %s\n", transcript, std::strerror(errno));
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN); // a client gone is seen as EPIPE
    pl.open_modem_log();
    if (pl.tcp) {
        std::string host;
        int port = 0;
        pl.listener = listen_on(pl.listen_text, &host, &port);
        if (pl.listener == -1) {
            std::fprintf(stderr, "ptyplay: --listen wants a loopback HOST:PORT, not %s\n",
                         pl.listen_text.c_str());
            return 2;
        }
        if (pl.listener < 0) {
            std::fprintf(stderr, "ptyplay: listen on %s: %s\n", pl.listen_text.c_str(),
                         std::strerror(errno));
            return 2;
        }
        const std::string target = host + ":" + std::to_string(port);
        if (!pl.make_link(target)) return 2;
        std::printf("ptyplay: %s -> %s\n", pl.link.c_str(), target.c_str());
    } else {
        if (!pl.open_pty()) return 2;
        std::printf("ptyplay: %s -> %s\n", pl.link.c_str(), pl.slave_path.c_str());
    }
    std::fflush(stdout);
    const int rc = pl.play();
    if (pl.dropped > 0)
        std::printf("ptyplay: %llu octets dropped\n", static_cast<unsigned long long>(pl.dropped));
    unlink(pl.link.c_str());
    if (pl.transcript != nullptr) std::fclose(pl.transcript);
    return rc;
}
