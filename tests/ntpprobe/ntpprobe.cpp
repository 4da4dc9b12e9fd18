// ntpprobe ADDRESS PORT VERSION: sends one client request (mode 3) to a
// numeric address, waits at most two seconds for the reply and prints its
// header fields on one line:
//   len=48 leap=3 version=4 mode=4 stratum=0 refid=00000000 org_echoed=1 rec_le_xmt=1
// Exit status 0 with a reply, 1 without one, 2 on bad arguments.
#include <poll.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>

#include "quor/fixed_point.h"
#include "quor/ntp_packet.h"
#include "udp_connect.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: ntpprobe ADDRESS PORT VERSION\n");
        return 2;
    }
    const long version = std::strtol(argv[3], nullptr, 10);
    if (version < 0 || version > 7) {
        std::fprintf(stderr, "ntpprobe: bad version\n");
        return 2;
    }
    quor::testtool::UdpSocket sock;
    const auto opened = quor::testtool::udp_connect(argv[1], argv[2], sock);
    if (opened == quor::testtool::Connect::bad_address) {
        std::fprintf(stderr, "ntpprobe: bad address\n");
        return 2;
    }
    pkt request{};
    request.leap_version_mode =
        PKT_LI_VN_MODE(LEAP_NOWARNING, static_cast<uint8_t>(version), MODE_CLIENT);
    request.xmt = lfp{0x01234567, 0x89abcdef}; // any value: only echoed
    uint8_t req[LEN_PKT_NOMAC] = {};
    pkt_build(request, req);
    const bool sent = opened == quor::testtool::Connect::ok &&
                      send(sock.fd, req, sizeof(req), 0) == static_cast<ssize_t>(sizeof(req));
    if (!sent) {
        std::perror("ntpprobe");
        return 1;
    }
    pollfd pfd{sock.fd, POLLIN, 0};
    uint8_t reply[1024];
    ssize_t n = -1;
    if (poll(&pfd, 1, 2000) == 1) n = recv(sock.fd, reply, sizeof(reply), 0);
    const std::optional<pkt> answer =
        n < 0 ? std::nullopt : pkt_parse(std::span<const uint8_t>(reply, static_cast<size_t>(n)));
    if (!answer) {
        std::printf("no reply\n");
        return 1;
    }
    uint8_t refid_octets[4];
    std::memcpy(refid_octets, &answer->refid, sizeof refid_octets);
    char refid[9];
    std::snprintf(refid, sizeof(refid), "%02x%02x%02x%02x", refid_octets[0], refid_octets[1],
                  refid_octets[2], refid_octets[3]);
    const uint8_t lvm = answer->leap_version_mode;
    std::printf("len=%zd leap=%d version=%d mode=%d stratum=%d refid=%s org_echoed=%d "
                "rec_le_xmt=%d\n",
                n, PKT_LEAP(lvm), PKT_VERSION(lvm), PKT_MODE(lvm), answer->stratum, refid,
                answer->org == request.xmt ? 1 : 0,
                lfp_to_u64(answer->rec) <= lfp_to_u64(answer->xmt) ? 1 : 0);
    return 0;
}
