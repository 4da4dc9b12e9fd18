// mrufetch: the MRU-retrieval benchmark's tool (bench/bench_mru_fetch.sh).
//
//   mrufetch fill COUNT HOST PORT   COUNT client requests to the server, each
//                                   from another source address of
//                                   127.0.0.0/8, so its MRU list holds COUNT
//                                   entries more
//   mrufetch fetch HOST PORT        the server's whole MRU list through mode
//                                   6, as a monitoring tool fetches it: a
//                                   nonce, then requests of 32 fragments each
//                                   starting after the newest entries held
//   mrufetch walk COUNT             the baseline: COUNT entries in this
//                                   process's own MRU list, walked and shown
//                                   as the six items of a row each
//
// Each prints one line of key=value figures. Bounded: a stalled server
// ends fill after a second and fetch after 3 tries of one request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ntp_monitor.h"
#include "quor/control_message.h"
#include "quor/globals.h"
#include "quor/ntp_packet.h"
#include "quor/recvbuff.h"
#include "quor/textconv.h"
#include "udpsock.h"

namespace {

using clock_type = std::chrono::steady_clock;

double since(clock_type::time_point t0) {
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// The n-th source address: 127.1.0.1 on, skipping .0 and .255 octets.
in_addr source_address(long n) {
    const uint32_t host =
        0x7f010001u + static_cast<uint32_t>(n / 254) * 256 + static_cast<uint32_t>(n % 254);
    in_addr a{};
    a.s_addr = htonl(host);
    return a;
}

// ---- fill ----

bool send_from(int fd, const bench::udp_address& to, in_addr from, const uint8_t* p, size_t len) {
    // Sends one datagram with a source address of its own. The IP_PKTINFO control message names
    // the source for this call alone, so one unbound socket can speak for all the addresses, with
    // no bind for each. True only when the whole datagram was taken.
    iovec iov{const_cast<uint8_t*>(p), len};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))]{};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(to.sa());
    msg.msg_namelen = to.len;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst = from;
    // Copied rather than assigned through a cast, because CMSG_DATA need not be aligned for an
    // in_pktinfo.
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    return sendmsg(fd, &msg, 0) == static_cast<ssize_t>(len);
}

// Keeps a window of at most 32 unanswered requests, so the server is kept busy without a flood
// that would overflow socket buffers. A shortfall does not change the exit status; it shows as
// replies below sent in the printed line.
int fill(long count, const bench::udp_address& server) {
    bench::unique_fd fd(socket(AF_INET, SOCK_DGRAM, 0));
    if (!fd.valid()) return 1;
    std::array<uint8_t, LEN_PKT_NOMAC> req{};
    pkt p{};
    p.leap_version_mode = PKT_LI_VN_MODE(LEAP_NOWARNING, NTP_VERSION, MODE_CLIENT);
    const auto t0 = clock_type::now();
    long sent = 0;
    long replies = 0;
    long in_flight = 0;
    auto last_reply = clock_type::now();
    while (sent < count || in_flight > 0) {
        while (in_flight < 32 && sent < count) {
            // The fraction carries the request's number, so no two requests have the same transmit
            // time stamp, and the seconds part of 1 keeps the first from being zero.
            p.xmt = lfp{1, static_cast<uint32_t>(sent)};
            pkt_build(p, req);
            // A failed send leaves sent as it was, so the same address is tried again after the
            // poll.
            if (!send_from(fd.get(), server, source_address(sent), req.data(), req.size())) break;
            ++sent;
            ++in_flight;
        }
        pollfd pf{fd.get(), POLLIN, 0};
        if (poll(&pf, 1, 50) > 0) {
            uint8_t buf[2048];
            // Empties the socket without blocking, so one wake-up can reopen several places in the
            // window.
            while (recv(fd.get(), buf, sizeof buf, MSG_DONTWAIT) > 0) {
                ++replies;
                --in_flight;
                last_reply = clock_type::now();
            }
            // Replies that arrive after the window was written off would take the count below zero
            // and widen the next window beyond 32.
            in_flight = std::max(0L, in_flight);
        } else {
            // Reached after 50 ms of silence. Without the reset, 32 lost datagrams would fill the
            // window for good; once everything has been sent, it also ends the outer loop.
            in_flight = 0; // lost: the next window gets its chance
            if (since(last_reply) > 1.0) break;
        }
    }
    std::printf("fill sent=%ld replies=%ld seconds=%.3f\n", sent, replies, since(t0));
    return 0;
}

// ---- fetch ----

struct fetch_state {
    int fd = -1;
    uint16_t sequence = 0;
    long requests = 0;
    long datagrams = 0;
};

// One transaction: the reassembled reply text, or none after a time-out
// or an error reply.
std::optional<std::string> transact(fetch_state& st, uint8_t opcode, const std::string& data) {
    // A new number for each request lets the loop below drop late fragments of an earlier request
    // that timed out.
    const uint16_t seq = ++st.sequence;
    // The buffer has the padded length and starts as zeros, while the header carries the unpadded
    // length of the data.
    std::vector<uint8_t> req(ctl_padded_len(data.size()), 0);
    ctl_header h{CTL_LI_VN_MODE(0, 2), opcode, seq, 0, 0, 0, static_cast<uint16_t>(data.size())};
    ctl_header_build(h, req);
    std::memcpy(req.data() + CTL_HEADER_LEN, data.data(), data.size());
    ++st.requests;
    if (send(st.fd, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size()))
        return std::nullopt;
    // Keyed by offset, so fragments may arrive in any order and a repeated one replaces itself.
    std::map<uint16_t, std::string> frags;
    bool last_seen = false;
    std::size_t total = 0;
    for (;;) {
        pollfd pf{st.fd, POLLIN, 0};
        // The second applies to each wait for a datagram, not to the whole reply.
        if (poll(&pf, 1, 1000) <= 0) return std::nullopt;
        uint8_t buf[2048];
        const ssize_t n = recv(st.fd, buf, sizeof buf, 0);
        if (n < 0) return std::nullopt;
        const ctl_frame_result r = ctl_frame_parse({buf, static_cast<std::size_t>(n)});
        if (r.error != ctl_frame_error::none || r.frame.header.sequence != seq) continue;
        ++st.datagrams;
        if (CTL_ISERROR(r.frame.header.r_m_e_op)) return std::nullopt;
        frags[r.frame.header.offset] = std::string(r.frame.data.begin(), r.frame.data.end());
        // Only the fragment without the "more" bit tells the full length, and it may arrive before
        // others.
        if (!CTL_ISMORE(r.frame.header.r_m_e_op)) {
            last_seen = true;
            total = r.frame.header.offset + r.frame.data.size();
        }
        if (!last_seen) continue;
        // Joins from offset 0 up to the first gap. With 400 octets at offset 0 and a last fragment
        // of 100 at 800, the join stops at 400 while total is 900, so the loop waits for the
        // missing piece.
        std::string whole;
        for (const auto& [off, text] : frags) {
            if (off != whole.size()) break;
            whole += text;
        }
        if (whole.size() == total) return whole;
    }
}

// Splits "name=value" items at commas, skipping spaces and line ends before each: "nonce=ab,
// ct.0=3" gives nonce → ab and ct.0 → 3. An item without "=" gets an empty value, and a repeated
// name keeps its last one.
std::map<std::string, std::string> parse_items(const std::string& text) {
    std::map<std::string, std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() &&
               (text[i] == ',' || text[i] == ' ' || text[i] == '\r' || text[i] == '\n'))
            ++i;
        const std::size_t end = text.find(',', i);
        const std::string item =
            text.substr(i, end == std::string::npos ? std::string::npos : end - i);
        const std::size_t eq = item.find('=');
        if (!item.empty())
            out[item.substr(0, eq)] = eq == std::string::npos ? "" : item.substr(eq + 1);
        if (end == std::string::npos) break;
        i = end + 1;
    }
    return out;
}

int fetch(const bench::udp_address& server) {
    // The socket is connected so that plain send and recv suffice and datagrams from other sources
    // are not delivered.
    bench::unique_fd fd(socket(server.family(), SOCK_DGRAM, 0));
    if (!fd.valid() || connect(fd.get(), server.sa(), server.len) != 0) return 1;
    fetch_state st{fd.get()};
    const auto t0 = clock_type::now();
    std::string nonce;
    // A set, because an address the server reports again later in the fetch must count once.
    std::set<std::string> seen;
    // Starting points: the newest entries held, newest first.
    std::vector<std::pair<std::string, std::string>> held;
    // tries counts failures since the last good MRU reply, nonce requests included; the fourth
    // ends the loop, and the figures gathered so far are still printed.
    for (int tries = 0;;) {
        if (nonce.empty()) {
            const auto r = transact(st, CTL_OP_REQ_NONCE, "");
            if (!r) {
                if (++tries > 3) break;
                continue;
            }
            nonce = parse_items(*r)["nonce"];
        }
        std::string req = "nonce=" + nonce + ", frags=32";
        // Names up to four known entries, newest first as last.0 and addr.0, so the server has
        // older ones to resume from if the newest has moved in its list since.
        for (std::size_t i = 0; i < held.size() && i < 4; ++i)
            req += ", last." + std::to_string(i) + "=" + held[i].first + ", addr." +
                   std::to_string(i) + "=" + held[i].second;
        const auto r = transact(st, CTL_OP_READ_MRU, req);
        if (!r) {
            // The failure may be a refused nonce, so the next pass asks for a fresh one before
            // repeating the request from the same starting points.
            nonce.clear();
            if (++tries > 3) break;
            continue;
        }
        tries = 0;
        auto items = parse_items(*r);
        // Each reply brings the nonce for the next request; if it has none, the empty string sends
        // the next pass back to ask for one.
        nonce = items["nonce"];
        // Rows are numbered from 0 in each reply, and the first number lacking an address or a
        // time ends them. Inserting at the front puts the last row first: rows 0 to 5 leave 5, 4,
        // 3, 2 in held after the cut to four.
        for (int row = 0;; ++row) {
            const auto a = items.find("addr." + std::to_string(row));
            const auto l = items.find("last." + std::to_string(row));
            if (a == items.end() || l == items.end()) break;
            seen.insert(a->second);
            held.insert(held.begin(), {l->second, a->second});
        }
        if (held.size() > 4) held.resize(4);
        // An item "now" is taken as the mark that the list has been sent to its end.
        if (items.count("now") != 0) break;
    }
    std::printf("fetch entries=%zu requests=%ld datagrams=%ld seconds=%.3f\n", seen.size(),
                st.requests, st.datagrams, since(t0));
    return 0;
}

// ---- walk ----

int walk(long count) {
    init_mon();
    // Both depths are set to count before the monitor starts, so that the list has room for all
    // the entries made below.
    mru_maxdepth = static_cast<uint32_t>(count);
    mru_mindepth = static_cast<uint32_t>(count);
    mon_start(MON_BY_CONFIG);
    recvbuf rb{};
    rb.recv_length = 48;
    // The first octet of an NTP packet: 0x23 is 00 100 011 in binary, that is leap 0, version 4,
    // mode 3 (client).
    rb.recv_buffer[0] = 0x23;
    for (long n = 0; n < count; ++n) {
        rb.recv_srcadr = sockaddr_u{};
        rb.recv_srcadr.sa4.sin_family = AF_INET;
        rb.recv_srcadr.sa4.sin_port = htons(4000);
        rb.recv_srcadr.sa4.sin_addr = source_address(n);
        // Each packet is one fraction unit later than the one before, so arrival order and time
        // stamps agree.
        rb.recv_time = lfp{3900000000u, static_cast<uint32_t>(n)};
        ntp_monitor(&rb, 0);
    }
    // Started after the filling, so that only the walk and the formatting are timed.
    const auto t0 = clock_type::now();
    std::size_t octets = 0;
    long rows = 0;
    char buf[512];
    // The list is a ring closed by mon_mru_list itself, which is no entry; an empty list therefore
    // gives no rows.
    for (const mon_entry* e = mon_mru_list.mru_newer; e != &mon_mru_list; e = e->mru_newer) {
        const sockaddr_u addr = mon_entry_addr(e);
        const int n = std::snprintf(
            buf, sizeof buf,
            "addr.%ld=%s, last.%ld=0x%08x.%08x, first.%ld=0x%08x.%08x, ct.%ld=%d, mv.%ld=%u, "
            "rs.%ld=0x%x, ",
            rows, sockporttoa(&addr), rows, e->last.seconds, e->last.fraction, rows,
            e->first.seconds, e->first.fraction, rows, e->count, rows, e->mode_version & 0x3fu,
            rows, e->restrict_flags);
        // snprintf returns the length of the full row even if buf had cut it short; a negative
        // result, an error, adds nothing.
        octets += n > 0 ? static_cast<std::size_t>(n) : 0;
        ++rows;
    }
    std::printf("walk entries=%ld octets=%zu seconds=%.6f\n", rows, octets, since(t0));
    return 0;
}

void usage() {
    std::fprintf(stderr, "usage: mrufetch fill COUNT HOST PORT | fetch HOST PORT | walk COUNT\n");
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        usage();
        return 2;
    }
    const std::string cmd = argv[1];
    if (cmd == "walk" && argc == 3) {
        const auto n = bench::parse_number(argv[2], 1, 10'000'000);
        if (!n) return 2;
        return walk(*n);
    }
    if (cmd == "fill" && argc == 5) {
        const auto n = bench::parse_number(argv[2], 1, 10'000'000);
        const auto server = bench::parse_address(argv[3], argv[4]);
        if (!n || !server) return 2;
        return fill(*n, *server);
    }
    if (cmd == "fetch" && argc == 4) {
        const auto server = bench::parse_address(argv[2], argv[3]);
        if (!server) return 2;
        return fetch(*server);
    }
    // Reached by an unknown command or a wrong number of arguments, since each branch above asks
    // for its exact count.
    usage();
    return 2;
}
