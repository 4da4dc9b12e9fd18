// ntpresponder [-a ADDRESS] [-p PORT] [-l LOG] [-r READY] [-k TYPE:ID:KEY]
//              [-t SECONDS] REPLY...
// A scripted NTP server on a numeric address (127.0.0.1) and port (123)
// for the simple client's and quorset's whole-program tests:
// every request it receives is answered with each REPLY in turn, one
// datagram each; "none" answers nothing. A REPLY is a comma-separated list
// of settings:
//   stratum=N refid=TEXT leap=N version=N mode=N precision=N
//   offset=SECONDS (added to the receive and transmit times)
//   rootdelay=SECONDS rootdisp=SECONDS
//   reftime=zero (a reference time of never; else the receive time)
//   origin=echo|wrong|zero (the request's transmit time, one fraction unit
//                           off, or zeros)
//   transmit=zero (a transmit time of zeros)
//   mac=md5|sha1 keyid=N key=TEXT badmac=1   (a MAC behind the header; a
//                           key text of more than 20 characters is hex)
//   length=N (cut or zero-padded to N octets, after the MAC)
//   srcport=N (sent from that port instead of the server's)
// Each request is logged to LOG as one line:
//   len=48 li=3 vn=4 mode=3 stratum=0 poll=8 keyid=- mac=none from=127.0.0.1:40000
// (with -k, a request's MAC is checked with that key: mac=ok or mac=bad;
// from= is the request's source address and port).
// READY is created once the socket is bound. The program ends after
// SECONDS (60) or on SIGTERM.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "quor/authkeys.h"
#include "quor/authreadkeys.h"
#include "quor/fixed_point.h"
#include "quor/ntp_packet.h"
#include "quor/wire_bytes.h"

namespace {

struct mac_spec {
    int type = 0; // digest identifier; 0 = no MAC
    uint32_t keyid = 0;
    std::string key;
};

struct reply_spec {
    bool none = false;
    int stratum = 2;
    std::string refid = "TEST";
    int leap = 0;
    int version = -1; // -1: the request's
    int mode = MODE_SERVER;
    int precision = -20;
    double offset = 0;
    double rootdelay = 0;
    double rootdisp = 0;
    std::string origin = "echo";
    bool zero_transmit = false;
    bool reftime_zero = false;
    mac_spec mac;
    bool badmac = false;
    int length = -1;
    int srcport = -1;
};

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr, "ntpresponder: %s\n", why);
    std::exit(2);
}

int digest_type(std::string_view name) {
    if (name == "md5") return keytype_from_text("MD5", nullptr);
    if (name == "sha1") return keytype_from_text("SHA1", nullptr);
    usage("mac is md5 or sha1");
}

// A key as a key file writes it: up to 20 characters as they stand, longer
// ones hexadecimal.
std::string decode_key(const std::string& text) {
    if (text.size() <= 20) return text;
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(char(std::strtoul(text.substr(i, 2).c_str(), nullptr, 16)));
    return out;
}

reply_spec parse_reply(const std::string& text) {
    reply_spec r;
    if (text == "none") {
        r.none = true;
        return r;
    }
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find(',', pos);
        if (end == std::string::npos) end = text.size();
        const std::string item = text.substr(pos, end - pos);
        pos = end + 1;
        const size_t eq = item.find('=');
        if (eq == std::string::npos) usage(("no value in " + item).c_str());
        const std::string k = item.substr(0, eq);
        const std::string v = item.substr(eq + 1);
        if (k == "stratum")
            r.stratum = std::atoi(v.c_str());
        else if (k == "refid")
            r.refid = v;
        else if (k == "leap")
            r.leap = std::atoi(v.c_str());
        else if (k == "version")
            r.version = std::atoi(v.c_str());
        else if (k == "mode")
            r.mode = std::atoi(v.c_str());
        else if (k == "precision")
            r.precision = std::atoi(v.c_str());
        else if (k == "offset")
            r.offset = std::atof(v.c_str());
        else if (k == "rootdelay")
            r.rootdelay = std::atof(v.c_str());
        else if (k == "rootdisp")
            r.rootdisp = std::atof(v.c_str());
        else if (k == "origin")
            r.origin = v;
        else if (k == "transmit")
            r.zero_transmit = v == "zero";
        else if (k == "reftime")
            r.reftime_zero = v == "zero";
        else if (k == "mac")
            r.mac.type = digest_type(v);
        else if (k == "keyid")
            r.mac.keyid = uint32_t(std::strtoul(v.c_str(), nullptr, 10));
        else if (k == "key")
            r.mac.key = decode_key(v);
        else if (k == "badmac")
            r.badmac = v == "1";
        else if (k == "length")
            r.length = std::atoi(v.c_str());
        else if (k == "srcport")
            r.srcport = std::atoi(v.c_str());
        else
            usage(("unknown setting " + k).c_str());
    }
    return r;
}

mac_spec parse_check_key(const std::string& text) {
    const size_t c1 = text.find(':');
    const size_t c2 = c1 == std::string::npos ? c1 : text.find(':', c1 + 1);
    if (c2 == std::string::npos) usage("-k TYPE:ID:KEY");
    mac_spec m;
    m.type = digest_type(text.substr(0, c1));
    m.keyid = uint32_t(std::strtoul(text.substr(c1 + 1, c2 - c1 - 1).c_str(), nullptr, 10));
    m.key = decode_key(text.substr(c2 + 1));
    return m;
}

lfp now_plus(double offset) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    lfp t{uint32_t(int64_t(ts.tv_sec) + JAN_1970), tspec_frac_to_lfp_frac(ts.tv_nsec)};
    lfp_add(t, lfp_from_double(offset));
    return t;
}

int bind_udp(const char* addr, int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    if (inet_pton(AF_INET, addr, &sa.sin_addr) != 1) usage("address must be numeric IPv4");
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        std::fprintf(stderr, "ntpresponder: bind %s:%d: %s\n", addr, port, std::strerror(errno));
        std::exit(1);
    }
    return fd;
}

void log_request(FILE* log, std::span<const uint8_t> req, const mac_spec& check,
                 const sockaddr_in& from) {
    if (log == nullptr) return;
    char addr[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr);
    const int port = ntohs(from.sin_port);
    const std::optional<pkt> p = pkt_parse(req);
    if (!p) {
        std::fprintf(log, "len=%zu short from=%s:%d\n", req.size(), addr, port);
        std::fflush(log);
        return;
    }
    std::string keyid = "-";
    std::string mac = "none";
    if (req.size() > LEN_PKT_NOMAC + KEY_MAC_LEN) {
        const uint32_t id = get_be32(req, LEN_PKT_NOMAC);
        keyid = std::to_string(id);
        if (check.type != 0) {
            uint8_t d[MAC_DIGEST_ROOM];
            const std::span<const uint8_t> key(reinterpret_cast<const uint8_t*>(check.key.data()),
                                               check.key.size());
            const unsigned n = mac_digest(check.type, key, req.first(LEN_PKT_NOMAC), d);
            const bool ok = id == check.keyid && n > 0 &&
                            req.size() == LEN_PKT_NOMAC + KEY_MAC_LEN + n &&
                            std::memcmp(d, req.data() + LEN_PKT_NOMAC + KEY_MAC_LEN, n) == 0;
            mac = ok ? "ok" : "bad";
        }
    }
    std::fprintf(log, "len=%zu li=%d vn=%d mode=%d stratum=%d poll=%d keyid=%s mac=%s from=%s:%d\n",
                 req.size(), PKT_LEAP(p->leap_version_mode), PKT_VERSION(p->leap_version_mode),
                 PKT_MODE(p->leap_version_mode), int(p->stratum), int(p->ppoll), keyid.c_str(),
                 mac.c_str(), addr, port);
    std::fflush(log);
}

std::vector<uint8_t> build_reply(const reply_spec& r, const pkt& req, lfp rec) {
    pkt x{};
    const int version = r.version >= 0 ? r.version : PKT_VERSION(req.leap_version_mode);
    x.leap_version_mode = PKT_LI_VN_MODE(uint8_t(r.leap), uint8_t(version), uint8_t(r.mode));
    x.stratum = uint8_t(r.stratum);
    x.ppoll = req.ppoll;
    x.precision = int8_t(r.precision);
    x.rootdelay = double_to_ufp(r.rootdelay);
    x.rootdisp = double_to_ufp(r.rootdisp);
    uint8_t refid[4] = {};
    std::memcpy(refid, r.refid.data(), std::min<size_t>(4, r.refid.size()));
    x.reftime = r.reftime_zero ? lfp{} : rec;
    x.org = req.xmt;
    if (r.origin == "wrong") lfp_add(x.org, lfp{0, 1});
    if (r.origin == "zero") x.org = lfp{};
    x.rec = rec;
    x.xmt = r.zero_transmit ? lfp{} : now_plus(r.offset);
    std::vector<uint8_t> out(LEN_PKT_MAC, 0);
    pkt_build(x, out);
    std::memcpy(out.data() + PKT_OFF_REFID, refid, 4);
    size_t len = LEN_PKT_NOMAC;
    if (r.mac.type != 0) {
        put_be32(out, LEN_PKT_NOMAC, r.mac.keyid);
        uint8_t d[MAC_DIGEST_ROOM];
        const std::span<const uint8_t> key(reinterpret_cast<const uint8_t*>(r.mac.key.data()),
                                           r.mac.key.size());
        const unsigned n = mac_digest(r.mac.type, key, std::span(out).first(LEN_PKT_NOMAC), d);
        std::memcpy(out.data() + LEN_PKT_NOMAC + KEY_MAC_LEN, d, n);
        if (r.badmac) out[LEN_PKT_NOMAC + KEY_MAC_LEN] ^= 1;
        len += KEY_MAC_LEN + n;
    }
    out.resize(r.length >= 0 ? size_t(r.length) : len, 0);
    return out;
}

volatile sig_atomic_t stop = 0;
void on_term(int) {
    stop = 1;
}

} // namespace

int main(int argc, char** argv) {
    const char* addr = "127.0.0.1";
    int port = NTP_PORT;
    FILE* log = nullptr;
    const char* ready = nullptr;
    mac_spec check;
    int seconds = 60;
    int c = 0;
    while ((c = getopt(argc, argv, "a:p:l:r:k:t:")) != -1) {
        switch (c) {
        case 'a':
            addr = optarg;
            break;
        case 'p':
            port = std::atoi(optarg);
            break;
        case 'l':
            log = std::fopen(optarg, "a");
            break;
        case 'r':
            ready = optarg;
            break;
        case 'k':
            check = parse_check_key(optarg);
            break;
        case 't':
            seconds = std::atoi(optarg);
            break;
        default:
            usage("bad option");
        }
    }
    std::vector<reply_spec> replies;
    for (int i = optind; i < argc; ++i)
        replies.push_back(parse_reply(argv[i]));
    if (replies.empty()) usage("no REPLY");

    std::signal(SIGTERM, on_term);
    const int fd = bind_udp(addr, port);
    if (ready != nullptr) std::fclose(std::fopen(ready, "w"));

    const time_t end = time(nullptr) + seconds;
    while (!stop && time(nullptr) < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        uint8_t buf[2048];
        sockaddr_in from{};
        socklen_t fromlen = sizeof from;
        const ssize_t n =
            recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromlen);
        if (n < 0) continue;
        const lfp rec = now_plus(0);
        const std::span<const uint8_t> req(buf, size_t(n));
        log_request(log, req, check, from);
        const std::optional<pkt> rp = pkt_parse(req);
        if (!rp) continue;
        for (const reply_spec& r : replies) {
            if (r.none) continue;
            lfp rec_r = rec;
            lfp_add(rec_r, lfp_from_double(r.offset));
            const std::vector<uint8_t> out = build_reply(r, *rp, rec_r);
            const int sfd = r.srcport >= 0 ? bind_udp(addr, r.srcport) : fd;
            sendto(sfd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), fromlen);
            if (sfd != fd) close(sfd);
        }
    }
    return 0;
}
