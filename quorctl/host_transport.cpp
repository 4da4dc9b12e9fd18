// The connection to the current host: opening it (name lookup, connected
// UDP socket), sending, the key-identifier prompt, the messages with the
// system error, and the reply checks every command makes.
#include <netdb.h>
#include <openssl/obj_mac.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "quor/globals.h"
#include "quor/host_lookup.h"
#include "quor/textconv.h"
#include "quorctl.h"

namespace quorctl {

// Keeps the one shared connection state, xport, and turns a host name into a connected UDP socket
// behind its channel. openhost resolves the name, closes any earlier host, then installs a new
// socket_channel and resets the request size and implementation. sendpkt writes through that
// channel; the code that gathers replies waits and reads on it. The item checks print a message
// and return 0 when a reply cannot be displayed, so callers can stop at once.
transport_state xport;

// Replacing the whole state drops an open channel, which closes its socket. The data buffer starts
// with PKTDATA_START zero octets and grows in growpktdata.
void init_transport() {
    xport = transport_state{};
    xport.info_auth_keytype = NID_md5;
    xport.pktdata.assign(PKTDATA_START, 0);
}

namespace {

constexpr std::size_t HOSTNAME_MAX = 255;

// The connected UDP socket of the open host.
class socket_channel final : public datagram_channel {
  public:
    // The object owns fd from here on, and its destructor closes it.
    explicit socket_channel(int fd) : fd_(fd) {}
    ~socket_channel() override { ::close(fd_); }
    // A copy would close the same descriptor a second time, so copying is ruled out.
    socket_channel(const socket_channel&) = delete;
    socket_channel& operator=(const socket_channel&) = delete;

    int send(std::span<const std::uint8_t> msg) override {
        // The socket is connected, so no address is passed. errno stays as send left it for the
        // message in sendpkt.
        return ::send(fd_, msg.data(), msg.size(), 0) < 0 ? -1 : 0;
    }
    int wait(const timeval* timeout) override {
        pollfd p{fd_, POLLIN, 0};
        int ms = 0;
        // A null timeout leaves ms at 0, which polls without blocking. Seconds are capped at one
        // day so that the product, at most 86400999, fits an int; 2 s and 500000 us give 2500.
        if (timeout != nullptr)
            ms = int(std::min<long>(timeout->tv_sec, 86400) * 1000 + timeout->tv_usec / 1000);
        const int n = ::poll(&p, 1, ms);
        return n < 0 ? -1 : (n > 0 ? 1 : 0);
    }
    long recv(std::span<std::uint8_t> buf) override {
        return long(::recv(fd_, buf.data(), buf.size(), 0));
    }

  private:
    int fd_;
};

void print_syserr(const char* fmt, const char* st1, const char* st2) {
    // The prints below may change errno, so it is kept before the first of them.
    const int saved = errno;
    std::fprintf(stderr, "%s: ", progname);
    // Both strings are passed whatever fmt uses: it may hold up to two %s conversions and no
    // others.
    std::fprintf(stderr, fmt, st1, st2);
    std::fprintf(stderr, ": %s\n", std::strerror(saved));
}

} // namespace

void warning(const char* fmt, const char* st1, const char* st2) {
    print_syserr(fmt, st1, st2);
}

void error(const char* fmt, const char* st1, const char* st2) {
    // Ends the process after the message, so callers need no path for a return.
    print_syserr(fmt, st1, st2);
    std::exit(1);
}

void closehost() {
    // Destroying the channel closes its socket. currenthost keeps the old name until openhost sets
    // a new one.
    xport.channel.reset();
    xport.havehost = 0;
}

int openhost(const char* hname) {
    std::string name = hname;
    // Brackets enclose a literal address: in "[::1]" the closing one is at index 4, so 3
    // characters from index 1 give "::1". Text after the bracket is ignored, and a missing bracket
    // fails without a message.
    if (name[0] == '[') {
        const std::size_t close = name.find(']');
        if (close == std::string::npos) return 0;
        if (close - 1 > HOSTNAME_MAX) {
            std::fprintf(stderr, "***Host name in brackets longer than %zu characters\n",
                         HOSTNAME_MAX);
            return 0;
        }
        name = name.substr(1, close - 1);
    }
    addrinfo* ai = nullptr;
    const int rc = lookup_query_host(name.c_str(), prog.ai_fam_templ, &ai);
    if (rc != 0 || ai == nullptr) {
        // EAI_SYSTEM means the reason is in errno; other lookup codes have their own text.
        std::fprintf(stderr, "%s\n", rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc));
        return 0;
    }
    sockaddr_u addr{};
    // The copy is bounded by both the address length and the size of the union.
    std::memcpy(&addr, ai->ai_addr, std::min<std::size_t>(ai->ai_addrlen, sizeof addr));
    std::string display = ai->ai_canonname != nullptr ? ai->ai_canonname : socktoa(&addr);
    if (display.size() > HOSTNAME_MAX) display.resize(HOSTNAME_MAX);

    if (debug > 2) std::printf("Opening host %s\n", display.c_str());
    // The old host is closed once the lookup has succeeded, so a mistyped name leaves the current
    // connection usable.
    if (xport.havehost) {
        if (debug > 2) std::printf("Closing old host %s\n", xport.currenthost.c_str());
        closehost();
    }
    xport.currenthost = display;
    // Kept in network byte order; peer_list_items converts it with ntohs.
    xport.s_port = addr.sa.sa_family == AF_INET6 ? addr.sa6.sin6_port : addr.sa4.sin_port;

    const int fd = socket(ai->ai_family, SOCK_DGRAM, 0);
    if (fd < 0) error("socket");
    // Connecting a UDP socket sends nothing. It fixes the peer, so datagrams from other addresses
    // are not delivered. The first address of the list is the one tried, and a failure ends the
    // program.
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) < 0) error("connect");
    freeaddrinfo(ai);
    xport.channel = std::make_unique<socket_channel>(fd);
    xport.havehost = 1;
    // Format errors from the previous host may have reduced the request size, so a new host starts
    // again at the full one.
    xport.req_pkt_size = REQ_LEN_FULL;
    xport.impl_ver = 3;
    return 1;
}

int sendpkt(std::span<const std::uint8_t> msg) {
    // A missing channel counts as a failed write.
    if (xport.channel == nullptr || xport.channel->send(msg) != 0) {
        warning("write to %s failed", xport.currenthost.c_str());
        return -1;
    }
    return 0;
}

keyid_t getkeyid(const char* keyprompt) {
    // Reading the terminal directly lets the prompt work while stdin is redirected; stdin is the
    // fallback.
    FILE* fi = std::fopen("/dev/tty", "r+");
    const bool own = fi != nullptr;
    if (own)
        std::setbuf(fi, nullptr);
    else
        fi = stdin;
    std::fprintf(stderr, "%s", keyprompt);
    std::fflush(stderr);
    char pbuf[20];
    std::size_t n = 0;
    // Characters beyond the 19 that fit are read and dropped, so the rest of a long line is not
    // left for the next read.
    for (int c = std::fgetc(fi); c != EOF && c != '\n'; c = std::fgetc(fi))
        if (n < sizeof pbuf - 1) pbuf[n++] = char(c);
    pbuf[n] = '\0';
    if (own)
        std::fclose(fi);
    else
        std::clearerr(stdin);
    unsigned long value = 0;
    // 0 stands for bad input, a number above 32 bits and a typed 0 alike; ready_key treats it as
    // invalid.
    if (!atouint(pbuf, &value) || value > 0xffffffffUL) return 0;
    return keyid_t(value);
}

int checkitems(int items, FILE* fp) {
    if (items > 0) return 1;
    std::fprintf(fp, "No data returned in response to query\n");
    return 0;
}

// For requests whose answer must be a single record; none and several get different messages.
int check1item(int items, FILE* fp) {
    if (items == 1) return 1;
    if (items == 0)
        std::fprintf(fp, "No data returned in response to query\n");
    else
        std::fprintf(fp, "Expected one item in response, got %d\n", items);
    return 0;
}

int checkitemsize(int itemsize, int expected) {
    if (itemsize == expected) return 1;
    std::fprintf(stderr, "***Incorrect item size returned by remote host (%d should be %d)\n",
                 itemsize, expected);
    return 0;
}

void growpktdata() {
    // Resizing may move the storage, which invalidates spans into it. A reply must therefore take
    // its view after the last growth.
    xport.pktdata.resize(xport.pktdata.size() + PKTDATA_STEP, 0);
}

} // namespace quorctl
