// privreq [OPTIONS] ADDRESS CODE [ITEMSIZE [HEX...]]: sends one private
// (mode-7) request to ADDRESS port 123 and prints each packet of the
// response on a line,
//   seq=0 more=1 err=0 impl=3 code=1 nitems=6 itemsize=72
// followed by one line "  HEX" per item. Each HEX argument is one item,
// cut or padded with zeros to ITEMSIZE octets.
//   -i IMPL       implementation number (3)
//   -v VERSION    version (2)
//   -n COUNT      item count to put in the header (the number of items)
//   -k FILE -K ID sign with key ID of the key file FILE (packed form)
//   -F LENGTH     sign in the fixed-size form, the request LENGTH octets
//   -s SECONDS    add this to the time stamp of a signed request
//   -w FILE       also write the request sent to FILE
//   -r FILE       send the octets of FILE instead of building a request
//   -t MS         wait this long for each packet (2000)
// Exit status 0 with a response, 1 without one, 2 on bad arguments.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "priv_request.h"
#include "quor/authkeys.h"
#include "quor/authreadkeys.h"
#include "udp_connect.h"

namespace {

int usage() {
    std::fprintf(stderr, "usage: privreq [-i IMPL] [-v VERSION] [-n COUNT] [-k FILE -K ID] "
                         "[-F LENGTH] [-s SECONDS] [-w FILE] [-r FILE] [-t MS] ADDRESS CODE "
                         "[ITEMSIZE [HEX...]]\n");
    return 2;
}

bool parse_hex(const char* text, std::vector<uint8_t>& out) {
    const std::size_t n = std::strlen(text);
    if (n % 2 != 0) return false;
    for (std::size_t i = 0; i < n; i += 2) {
        char pair[3] = {text[i], text[i + 1], 0};
        char* end = nullptr;
        const long v = std::strtol(pair, &end, 16);
        if (*end != 0) return false;
        out.push_back(static_cast<uint8_t>(v));
    }
    return true;
}

lfp now_plus(double skew) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    lfp t{static_cast<uint32_t>(ts.tv_sec + JAN_1970), tspec_frac_to_lfp_frac(ts.tv_nsec)};
    lfp d = lfp_from_double(skew);
    lfp_add(t, d);
    return t;
}

std::vector<uint8_t> read_file(const char* name) {
    std::ifstream in(name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

} // namespace

int main(int argc, char** argv) {
    long impl = IMPL_CURRENT, version = 2, count = -1, fixed_len = 0, timeout = 2000;
    long keyid = 0;
    const char* keyfile = nullptr;
    const char* save = nullptr;
    const char* replay = nullptr;
    double skew = 0;
    int opt;
    while ((opt = getopt(argc, argv, "i:v:n:k:K:F:s:w:r:t:")) != -1) {
        switch (opt) {
        case 'i':
            impl = std::strtol(optarg, nullptr, 0);
            break;
        case 'v':
            version = std::strtol(optarg, nullptr, 0);
            break;
        case 'n':
            count = std::strtol(optarg, nullptr, 0);
            break;
        case 'k':
            keyfile = optarg;
            break;
        case 'K':
            keyid = std::strtol(optarg, nullptr, 0);
            break;
        case 'F':
            fixed_len = std::strtol(optarg, nullptr, 0);
            break;
        case 's':
            skew = std::strtod(optarg, nullptr);
            break;
        case 'w':
            save = optarg;
            break;
        case 'r':
            replay = optarg;
            break;
        case 't':
            timeout = std::strtol(optarg, nullptr, 0);
            break;
        default:
            return usage();
        }
    }
    if (argc - optind < 2 || impl < 0 || impl > 255 || version < 0 || version > 7) return usage();
    const char* address = argv[optind];
    const long code = std::strtol(argv[optind + 1], nullptr, 0);
    const long itemsize = argc - optind > 2 ? std::strtol(argv[optind + 2], nullptr, 0) : 0;
    if (code < 0 || code > 255 || itemsize < 0 || itemsize > 4095) return usage();

    std::vector<uint8_t> req;
    if (replay != nullptr) {
        req = read_file(replay);
    } else {
        std::vector<uint8_t> items;
        unsigned nitems = 0;
        for (int i = optind + 3; i < argc; ++i, ++nitems) {
            std::vector<uint8_t> one;
            if (!parse_hex(argv[i], one)) return usage();
            one.resize(static_cast<std::size_t>(itemsize), 0);
            items.insert(items.end(), one.begin(), one.end());
        }
        req = privtest::request(static_cast<uint8_t>(code), static_cast<uint8_t>(impl), nitems,
                                static_cast<unsigned>(itemsize), items,
                                static_cast<uint8_t>(version));
        if (count >= 0) put_be16(req, PRIV_OFF_ERR_NITEMS, static_cast<uint16_t>(count & 0xfff));
        if (keyfile != nullptr) {
            init_auth();
            if (!authreadkeys(keyfile)) {
                std::fprintf(stderr, "privreq: cannot read %s\n", keyfile);
                return 2;
            }
            authtrust(static_cast<keyid_t>(keyid), 1);
            if (!privtest::sign(req, static_cast<keyid_t>(keyid), now_plus(skew),
                                static_cast<std::size_t>(fixed_len))) {
                std::fprintf(stderr, "privreq: cannot sign with key %ld\n", keyid);
                return 2;
            }
        }
    }
    if (save != nullptr) {
        std::ofstream out(save, std::ios::binary);
        out.write(reinterpret_cast<const char*>(req.data()),
                  static_cast<std::streamsize>(req.size()));
    }

    quor::testtool::UdpSocket sock;
    const auto opened = quor::testtool::udp_connect(address, "123", sock);
    if (opened == quor::testtool::Connect::bad_address) return usage();
    if (opened != quor::testtool::Connect::ok ||
        send(sock.fd, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size())) {
        std::perror("privreq");
        return 1;
    }

    // The packets of one response, until one without the more bit.
    int packets = 0;
    for (int guard = 0; guard < 256; ++guard) {
        pollfd pfd{sock.fd, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(timeout)) != 1) break;
        uint8_t buf[2048];
        const ssize_t n = recv(sock.fd, buf, sizeof buf, 0);
        if (n < 0) break;
        const auto r =
            privtest::parse_reply(std::span<const uint8_t>(buf, static_cast<std::size_t>(n)));
        if (!r) continue;
        ++packets;
        std::printf("seq=%u more=%d err=%u impl=%u code=%u nitems=%u itemsize=%u\n", r->sequence(),
                    r->more() ? 1 : 0, r->error(), r->header.implementation, r->header.request_code,
                    r->nitems(), r->itemsize());
        for (unsigned i = 0; i < r->nitems(); ++i) {
            std::string hex;
            char two[3];
            for (const uint8_t b : r->item(i)) {
                std::snprintf(two, sizeof two, "%02x", b);
                hex += two;
            }
            std::printf("  %s\n", hex.c_str());
        }
        if (!r->more()) break;
    }
    if (packets == 0) {
        std::printf("no reply\n");
        return 1;
    }
    return 0;
}
