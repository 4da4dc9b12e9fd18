// The control-message client: the open host, building and signing one
// request, waiting for its reply's fragments, and the error texts.
#include <netdb.h>
#include <sys/select.h>
#include <unistd.h>

#include <openssl/obj_mac.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "quor/authkeys.h"
#include "quor/authreadkeys.h"
#include "quor/control_message.h"
#include "quor/globals.h"
#include "quor/host_lookup.h"
#include "quor/ntp_random.h"
#include "quor/textconv.h"
#include "quorquery.h"

namespace quorquery {

// Carries a control request to the daemon over a connected UDP socket and gathers the fragments of
// its reply. The calls share xport: openhost puts a channel and a host name there, and a query
// needs that open host. doqueryex chooses the sequence number, sendrequest builds and if needed
// signs the packet, and getresponse passes arriving datagrams to a reassembly object that fills
// pktdata. The data pointer a query hands back points into that one buffer, so the next query
// overwrites it. The query calls return 0 for success.
transport_state xport;
std::uint8_t pktdata[DATASIZE];
// Set from the Ctrl-C path and read by the channel's wait and by doqueryex, hence the volatile
// sig_atomic_t type.
volatile std::sig_atomic_t interrupt_pending = 0;

void init_transport() {
    closehost();
    xport = transport_state{};
    xport.info_auth_keytype = NID_md5;
    // A sequence that starts anywhere makes stray or forged replies for
    // numbers used before less likely to match.
    xport.sequence = static_cast<std::uint16_t>(ntp_random());
}

namespace {

constexpr std::size_t MAX_HOSTNAME = 255;

// ---- the socket channel ----

class udp_channel : public ctl_channel {
  public:
    // The channel takes over the descriptor and closes it in its destructor, so the caller must
    // not close it as well.
    explicit udp_channel(int fd) : fd_(fd) {}
    ~udp_channel() override { ::close(fd_); }
    // A copy would hold the same descriptor and close it a second time, so copying is ruled out.
    udp_channel(const udp_channel&) = delete;
    udp_channel& operator=(const udp_channel&) = delete;

    int send(std::span<const std::uint8_t> msg) override {
        // A datagram goes out whole or not at all, so any count other than the full size is a
        // failure.
        return ::send(fd_, msg.data(), msg.size(), 0) == ssize_t(msg.size()) ? 0 : -1;
    }

    // SIGINT is blocked between the check of the flag and the wait, so an
    // interrupt just before the wait cannot be missed.
    wait_result wait(timeval timeout) override {
        sigset_t block;
        sigset_t orig;
        sigemptyset(&block);
        sigaddset(&block, SIGINT);
        sigprocmask(SIG_BLOCK, &block, &orig);
        // With SIGINT now blocked the flag cannot change between this test and pselect; the early
        // return has to put the caller's mask back itself.
        if (interrupt_pending) {
            sigprocmask(SIG_SETMASK, &orig, nullptr);
            return wait_result::interrupted;
        }
        fd_set fds;
        FD_ZERO(&fds);
        FD_SET(fd_, &fds);
        // Microseconds become nanoseconds: 250000 us gives 250000000 ns.
        const timespec ts{timeout.tv_sec, timeout.tv_usec * 1000};
        // pselect installs the original mask and starts waiting in one step, so a SIGINT held back
        // since the block is delivered here and ends the wait with EINTR.
        const int n = pselect(fd_ + 1, &fds, nullptr, nullptr, &ts, &orig);
        // The sigprocmask call may change errno, and both the EINTR test below and the caller's
        // warning need the value pselect left.
        const int saved = errno;
        sigprocmask(SIG_SETMASK, &orig, nullptr);
        errno = saved;
        if (n > 0) return wait_result::ready;
        if (n == 0) return wait_result::timeout;
        if (errno == EINTR && interrupt_pending) return wait_result::interrupted;
        return wait_result::failed;
    }

    long recv(std::span<std::uint8_t> buf) override {
        return ::recv(fd_, buf.data(), buf.size(), 0);
    }

  private:
    int fd_;
};

// ---- monotonic deadlines ----

timespec mono_now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

timespec deadline_after(timeval tv) {
    return add_tspec(mono_now(), timespec{tv.tv_sec, tv.tv_usec * 1000});
}

// Time left until the deadline, never negative.
timeval left_until(timespec deadline) {
    // The sign test looks at tv_sec alone. That works when sub_tspec keeps tv_nsec between 0 and
    // 999999999: 0.3 s past the deadline is then -1 s plus 700000000 ns.
    const timespec left = sub_tspec(deadline, mono_now());
    if (left.tv_sec < 0) return timeval{0, 0};
    return timeval{left.tv_sec, left.tv_nsec / 1000};
}

const char* family_name(int fam) {
    return fam == AF_INET ? "AF_INET" : fam == AF_INET6 ? "AF_INET6" : "AF-???";
}

// Digits of an answer typed at a prompt, as atoi reads them.
long prompt_number(const char* s) {
    char* end = nullptr;
    // strtoll reports overflow through errno and does not clear it on success, so an older ERANGE
    // must be wiped first.
    errno = 0;
    const long long v = std::strtoll(s, &end, 10);
    // No digits at all gives 0, which ensure_key refuses as a key ID; "12abc" gives 12.
    if (end == s) return 0;
    if (errno == ERANGE || v > 0xffffffffLL || v < 0) return -1; // refused as a key
    return long(v);
}

// Asks for a key ID when none is set and for its password when the key is
// not in the table; 0 when the request may be signed.
int ensure_key() {
    // A key ID of 0 means none is set. The typed number is stored only after the range check, so a
    // refused one leaves the state unset and the next signed request asks again.
    if (xport.info_auth_keyid == 0) {
        const keyid_t key_id = getkeyid("Keyid: ");
        if (key_id == 0 || key_id > NTP_MAXKEY) {
            std::fprintf(stderr, "Invalid key identifier\n");
            return 1;
        }
        xport.info_auth_keyid = key_id;
    }
    // The password is asked for once per key: after authtrust below, later requests with this key
    // pass this test and skip the prompt.
    if (!authistrusted(xport.info_auth_keyid)) {
        const char* pass = getpass_keytype(xport.info_auth_keytype);
        // The ID stored above stays set when the password is refused, so the next attempt asks for
        // the password alone.
        if (pass == nullptr || *pass == '\0') {
            getpass_clear();
            std::fprintf(stderr, "Invalid password\n");
            return 1;
        }
        // The key is entered before it is marked trusted, and the typed password is cleared as
        // soon as the key has been made from it.
        authusekey(xport.info_auth_keyid, xport.info_auth_keytype, pass);
        authtrust(xport.info_auth_keyid, 1);
        getpass_clear();
    }
    return 0;
}

} // namespace

std::unique_ptr<ctl_channel> open_udp_channel(const sockaddr_u& addr, const char** what) {
    const int fd = socket(addr.sa.sa_family, SOCK_DGRAM, IPPROTO_UDP);
    if (fd < 0) {
        *what = "socket";
        return nullptr;
    }
    // Connecting a UDP socket fixes the peer, so send needs no address and the kernel drops
    // datagrams from other sources.
    if (connect(fd, &addr.sa, sockaddr_len(&addr)) != 0) {
        // The close call could overwrite errno, which the caller's warning prints as the reason
        // for the failure.
        const int saved = errno;
        ::close(fd);
        errno = saved;
        *what = "connect";
        return nullptr;
    }
    return std::make_unique<udp_channel>(fd);
}

void closehost() {
    // Releasing the channel closes the socket through its destructor; currenthost is left in
    // place.
    xport.channel.reset();
    xport.havehost = false;
}

int openhost(const char* hname, int fam) {
    std::string name = hname;
    // Brackets set off a literal address: "[::1]" looks up "::1", and text after the closing
    // bracket is ignored. A missing bracket or an overlong name returns 0 without a message.
    if (hname[0] == '[') {
        const char* close = std::strchr(hname + 1, ']');
        const std::size_t len = close == nullptr ? 0 : std::size_t(close - hname - 1);
        if (close == nullptr || len > MAX_HOSTNAME) return 0;
        name.assign(hname + 1, len);
    }

    addrinfo* ai = nullptr;
    const int rc = lookup_query_host(name.c_str(), fam, &ai);
    if (rc != 0) {
        std::fprintf(stderr, "%s\n", gai_strerror(rc));
        return 0;
    }
    sockaddr_u addr{};
    // Only the first address of the lookup result is used. The copy is bounded by the smaller of
    // the two sizes, and it must happen before freeaddrinfo.
    std::memcpy(&addr, ai->ai_addr, std::min<std::size_t>(ai->ai_addrlen, sizeof addr));
    std::string display;
    bool isnum = false;
    // Without a canonical name the numeric address is shown, and currenthostisnum records that.
    if (ai->ai_canonname != nullptr) {
        display.assign(ai->ai_canonname, std::min(std::strlen(ai->ai_canonname), MAX_HOSTNAME));
    } else {
        display = socktoa(&addr);
        isnum = true;
    }
    const int family = ai->ai_family;
    freeaddrinfo(ai);

    if (debug > 2) std::printf("Opening host %s (%s)\n", display.c_str(), family_name(family));

    // The new socket is made before the old one goes, so a failure leaves
    // the current host as it was.
    const char* what = "socket";
    // open_udp_channel sets what to the name of the call that failed and keeps its errno, so the
    // warning shows both.
    std::unique_ptr<ctl_channel> ch = open_udp_channel(addr, &what);
    if (!ch) {
        warning(what);
        prog.exit_status = 1;
        return 0;
    }
    if (xport.havehost) {
        if (debug > 2) std::printf("Closing old host %s\n", xport.currenthost.c_str());
        closehost();
    }
    xport.currenthost = display;
    xport.currenthostisnum = isnum;
    xport.channel = std::move(ch);
    xport.havehost = true;
    // Runs last, when xport already describes the new host.
    init_assoc();
    return 1;
}

void dump_hex_printable(std::span<const std::uint8_t> data, FILE* fp) {
    for (std::size_t off = 0; off < data.size(); off += 16) {
        const std::size_t n = std::min<std::size_t>(16, data.size() - off);
        for (std::size_t i = 0; i < n; ++i)
            std::fprintf(fp, "%02x ", data[off + i]);
        // Blank groups fill a short last line so its text column lines up: 20 bytes give a second
        // line of 4 hex pairs and 12 blank groups.
        for (std::size_t i = n; i < 16; ++i)
            std::fputs("   ", fp);
        for (std::size_t i = 0; i < n; ++i) {
            const int c = data[off + i];
            std::fputc(c >= 0x20 && c < 0x7f ? c : '.', fp);
        }
        std::fputc('\n', fp);
    }
}

int sendpkt(std::span<const std::uint8_t> msg) {
    if (debug > 2) std::printf("Sending %zu octets\n", msg.size());
    if (debug > 3) {
        std::printf("Request packet:\n");
        dump_hex_printable(msg, stdout);
    }
    // A missing channel is treated like a failed send, so callers have one error value, -1, to
    // handle.
    if (!xport.channel || xport.channel->send(msg) != 0) {
        warning("write to %s failed", xport.currenthost.c_str());
        return -1;
    }
    return 0;
}

int sendrequest(int opcode, associd_t associd, bool auth, std::size_t qsize, const char* qdata) {
    // This check keeps the copy into buf within bounds; callers that append to a request must stay
    // under the same limit.
    if (qsize > CTL_MAX_DATA_LEN) {
        std::fprintf(stderr, "***Internal error!  qsize (%zu) too large\n", qsize);
        return 1;
    }
    // The zero fill matters: padding after the data is sent as part of the packet and must not
    // carry stack contents.
    std::uint8_t buf[CTL_HEADER_LEN + CTL_MAX_DATA_LEN + 8 + MAX_MAC_LEN]{};
    ctl_header h{};
    h.li_vn_mode = CTL_LI_VN_MODE(0, xport.pktversion);
    // The mask leaves just the operation code, so the other bits of this octet go out clear, as a
    // request needs.
    h.r_m_e_op = static_cast<std::uint8_t>(opcode & CTL_OP_MASK);
    h.sequence = xport.sequence;
    h.associd = associd;
    h.count = static_cast<std::uint16_t>(qsize);
    ctl_header_build(h, buf);
    if (qsize > 0) std::memcpy(buf + CTL_HEADER_LEN, qdata, qsize);

    // An unsigned request ends after its padding, and no key is looked up or asked for.
    if (!auth && !xport.always_auth) return sendpkt(std::span(buf, ctl_padded_len(qsize)));

    const std::size_t pktsize = ctl_auth_len(qsize);
    if (ensure_key() != 0) return 1;
    // The MAC covers the first pktsize octets and is placed behind them, which is why the whole
    // buffer is passed along with the length to sign.
    const std::size_t maclen = authencrypt(xport.info_auth_keyid, std::span(buf), pktsize);
    if (maclen == 0) {
        std::fprintf(stderr, "Key not found\n");
        return 1;
    }
    // The MAC is a key ID followed by the digest; a length that does not fit the configured digest
    // stops the request before it is sent.
    if (maclen != xport.info_auth_hashlen + KEY_MAC_LEN) {
        std::fprintf(stderr, "%zu octet MAC, %lu expected with %lu octet digest\n", maclen,
                     static_cast<unsigned long>(xport.info_auth_hashlen + KEY_MAC_LEN),
                     static_cast<unsigned long>(xport.info_auth_hashlen));
        return 1;
    }
    return sendpkt(std::span(buf, pktsize + maclen));
}

int getresponse(int opcode, associd_t associd, std::uint16_t* rstatus, std::size_t* rsize,
                const char** rdata, bool timeo) {
    *rsize = 0;
    if (rstatus != nullptr) *rstatus = 0;
    *rdata = reinterpret_cast<const char*>(pktdata);

    // Reassembly writes into pktdata and is told the opcode, association and sequence number this
    // request used, so that it can tell its reply from strays.
    ctl_reassembly r{std::span<std::uint8_t>(pktdata), ctl_expect{opcode, associd, xport.sequence}};

    // Ignored datagrams do not extend the wait: a stream of strays cannot
    // hold the client forever.
    timespec deadline = deadline_after(xport.tvout);
    for (;;) {
        const timeval left = left_until(deadline);
        ctl_channel::wait_result w = xport.channel->wait(left);
        // A socket that never runs empty must still see the deadline pass.
        if (w == ctl_channel::wait_result::ready && left.tv_sec == 0 && left.tv_usec == 0)
            w = ctl_channel::wait_result::timeout;
        if (w == ctl_channel::wait_result::interrupted) return -1;
        if (w == ctl_channel::wait_result::failed) {
            warning("select fails");
            return -1;
        }
        if (w == ctl_channel::wait_result::timeout) {
            // Nothing received and a partial answer are reported as different codes, because
            // doqueryex changes the sequence number only for the second. The texts depend on
            // timeo, which is set on the last attempt.
            if (r.numfrags() == 0) {
                if (timeo)
                    std::fprintf(stderr, "%s: timed out, nothing received\n",
                                 xport.currenthost.c_str());
                return ERR_TIMEOUT;
            }
            if (timeo)
                std::fprintf(stderr, "%s: timed out with incomplete data\n",
                             xport.currenthost.c_str());
            if (debug) r.list_fragments(stdout);
            return ERR_INCOMPLETE;
        }

        std::uint8_t dgram[CTL_MAX_MSG_LEN];
        const long n = xport.channel->recv(dgram);
        if (n < 0) {
            warning("read");
            return -1;
        }
        if (debug > 3) {
            std::printf("Response packet:\n");
            dump_hex_printable(std::span(dgram, std::size_t(n)), stdout);
        }
        // The fragment count before and after accept shows whether this datagram added anything.
        const int before = r.numfrags();
        const int res = r.accept(std::span(dgram, std::size_t(n)));
        if (res == ctl_reassembly::MORE) {
            // Each new fragment grants a fresh tvsout from now; a datagram that adds none leaves
            // the deadline where it was.
            if (r.numfrags() != before) deadline = deadline_after(xport.tvsout);
            continue;
        }
        // Size and status are filled in only for a complete answer; on every other return they
        // stay 0.
        if (res == 0) {
            *rsize = r.datalen();
            if (rstatus != nullptr) *rstatus = r.status();
        }
        return res;
    }
}

int doqueryex(int opcode, associd_t associd, bool auth, std::size_t qsize, const char* qdata,
              std::uint16_t* rstatus, std::size_t* rsize, const char** rdata, bool quiet) {
    if (!xport.havehost) {
        std::fprintf(stderr, "***No host open, use `host' command\n");
        return -1;
    }
    if (interrupt_pending) return -1;
    bool done = false;
    // One new number per query. A retry after a plain timeout keeps it, so a slow answer to the
    // first packet still counts for the second.
    ++xport.sequence;
    for (;;) {
        int res = sendrequest(opcode, associd, auth, qsize, qdata);
        if (res != 0) return res;
        // Passing done as timeo keeps the first attempt's timeout silent, since a second one
        // follows.
        res = getresponse(opcode, associd, rstatus, rsize, rdata, done);
        if (res > 0) {
            // There is one retry, and only for a timeout or an incomplete answer; an error code
            // from the server is returned at once.
            if (!done && (res == ERR_INCOMPLETE || res == ERR_TIMEOUT)) {
                // Late fragments of the first answer must not join the second.
                if (res == ERR_INCOMPLETE) ++xport.sequence;
                done = true;
                continue;
            }
            if (!quiet) show_error_msg(res, associd);
        }
        return res;
    }
}

int doquery(int opcode, associd_t associd, bool auth, std::size_t qsize, const char* qdata,
            std::uint16_t* rstatus, std::size_t* rsize, const char** rdata) {
    return doqueryex(opcode, associd, auth, qsize, qdata, rstatus, rsize, rdata, false);
}

void show_error_msg(int m6resp, associd_t associd) {
    // The prefix has no newline, so the message below completes the same line. It appears only
    // when several hosts are in use.
    if (numhosts() > 1) std::fprintf(stderr, "server=%s ", xport.currenthost.c_str());
    switch (m6resp) {
    case CERR_BADFMT:
        std::fprintf(stderr, "***Server reports a bad format request packet\n");
        break;
    case CERR_PERMISSION:
        std::fprintf(stderr, "***Server disallowed request (authentication?)\n");
        break;
    case CERR_BADOP:
        std::fprintf(stderr, "***Server reports a bad opcode in request\n");
        break;
    case CERR_BADASSOC:
        std::fprintf(stderr, "***Association ID %d unknown to server\n", associd);
        break;
    case CERR_UNKNOWNVAR:
        std::fprintf(stderr, "***A request variable unknown to the server\n");
        break;
    case CERR_BADVALUE:
        std::fprintf(stderr, "***Server indicates a request variable was bad\n");
        break;
    case ERR_UNSPEC:
        std::fprintf(stderr, "***Server returned an unspecified error\n");
        break;
    case ERR_TIMEOUT:
        std::fprintf(stderr, "***Request timed out\n");
        break;
    case ERR_INCOMPLETE:
        std::fprintf(stderr, "***Response from server was incomplete\n");
        break;
    case ERR_TOOMUCH:
        std::fprintf(stderr, "***Buffer size exceeded for returned data\n");
        break;
    default:
        std::fprintf(stderr, "***Server returns unknown error code %d\n", m6resp);
        break;
    }
}

keyid_t getkeyid(const char* keyprompt) {
    // The terminal is preferred, so the answer can be typed while standard input is redirected;
    // stdin is the fallback and is not closed here.
    FILE* fi = std::fopen("/dev/tty", "r+");
    const bool own = fi != nullptr;
    if (!own) fi = stdin;
    std::fprintf(stderr, "%s", keyprompt);
    std::fflush(stderr);
    char pbuf[20];
    std::size_t n = 0;
    int c = 0;
    // At most 19 characters are kept, leaving room for the terminating NUL; a newline or end of
    // input stops earlier.
    while (n < sizeof pbuf - 1 && (c = std::getc(fi)) != EOF && c != '\n')
        pbuf[n++] = char(c);
    pbuf[n] = '\0';
    if (own) std::fclose(fi);
    const long v = prompt_number(pbuf);
    // A refused number becomes the largest key ID, which ensure_key rejects as out of range.
    return v < 0 ? 0xffffffffu : keyid_t(v);
}

namespace {
// The formats are the program's own; the arguments are plain texts.
void vwarn(const char* fmt, const char* st1, const char* st2) {
    // Taken first, since the prints below may change errno before strerror reads it.
    const int saved = errno;
    std::fprintf(stderr, "%s: ", progname);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // printf ignores surplus arguments, so a format may use none, one or both of the texts, but no
    // other conversions.
    std::fprintf(stderr, fmt, st1, st2);
#pragma GCC diagnostic pop
    std::fprintf(stderr, ": %s\n", std::strerror(saved));
}
} // namespace

void warning(const char* fmt, const char* st1, const char* st2) {
    vwarn(fmt, st1, st2);
}

} // namespace quorquery
