// One private-message transaction: the request (time-stamped and signed
// when asked), the packets of the answer gathered by sequence number, the
// fall-back to the older implementation and to smaller requests on a
// format error, and the text of every error.
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "quor/authkeys.h"
#include "quor/authreadkeys.h"
#include "quor/globals.h"
#include "quor/systime.h"
#include "quor/wire_bytes.h"
#include "quorctl.h"

namespace quorctl {
namespace {

// Carries one query from request to gathered reply. doquery drains stale datagrams, lets
// sendrequest build and send the packet, and lets getresponse wait for the answer, while
// response_assembly checks each packet and appends its items to xport.pktdata. The reply is a view
// into that shared buffer, so it must be used before the next query overwrites it. A format error
// lowers xport.req_pkt_size, and the lower size stays in force for later queries until a host is
// opened again.
constexpr std::size_t REQ_DATA_MAX = 176; // items of one request
constexpr std::uint8_t REQ_VERSION = 2;

// Octets of items a request of this kind can carry without cutting them or
// laying the time stamp over them.
std::size_t item_room(bool auth) {
    const std::size_t len = std::size_t(xport.req_pkt_size);
    // An unsigned request may use everything behind the header.
    if (!auth) return std::min(REQ_DATA_MAX, len - PRIV_HEADER_LEN);
    // With a longer digest the packet is cut to its items, so the padded request size is no limit
    // here.
    if (xport.info_auth_hashlen > 16) return REQ_DATA_MAX;
    // The time stamp takes the last PRIV_TS_LEN octets of the fixed-size request, so items must
    // end before it.
    return std::min(REQ_DATA_MAX, len - PRIV_HEADER_LEN - PRIV_TS_LEN);
}

// Asks for what a signed request needs: 0 ready, 1 not (message printed).
int ready_key() {
    if (xport.info_auth_keyid == 0) {
        const keyid_t id = getkeyid("Keyid: ");
        if (id == 0) {
            std::fprintf(stderr, "Invalid key identifier\n");
            return 1;
        }
        // Stored in the shared state, so later requests do not ask again.
        xport.info_auth_keyid = id;
    }
    // The password is asked for while the key is not yet trusted. Trusting it after authusekey
    // lets the next signed request skip the prompt.
    if (!authistrusted(xport.info_auth_keyid)) {
        const char* pass = getpass_keytype(xport.info_auth_keytype);
        if (pass == nullptr || *pass == '\0') {
            std::fprintf(stderr, "Invalid password\n");
            return 1;
        }
        authusekey(xport.info_auth_keyid, xport.info_auth_keytype, pass);
        authtrust(xport.info_auth_keyid, 1);
    }
    return 0;
}

double seconds_of(timeval tv) {
    return double(tv.tv_sec) + double(tv.tv_usec) / 1e6;
}

double monotonic_now() {
    timespec ts{};
    // The monotonic clock does not jump when the system time is set, so deadlines hold.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

timeval timeval_of(double s) {
    // A deadline already passed becomes a zero wait. A negative value would reach poll, where it
    // means waiting without end.
    if (s < 0) s = 0;
    timeval tv{};
    tv.tv_sec = time_t(s);
    // The fraction left after the whole seconds: 1.25 gives 1 s and 250000 us.
    tv.tv_usec = suseconds_t((s - double(tv.tv_sec)) * 1e6);
    return tv;
}

} // namespace

int sendrequest(int implcode, int reqcode, int auth, int qitems, int qsize,
                std::span<const std::uint8_t> qdata) {
    // Negative counts or sizes are taken as 0 before the unsigned product, where they would become
    // huge.
    std::size_t datalen = std::size_t(std::max(qitems, 0)) * std::size_t(std::max(qsize, 0));
    if (qdata.empty()) datalen = 0;
    // An identifier deliberately entered as 0 turns signing off: the request goes out unsigned and
    // without a prompt.
    const bool sign = auth && !(xport.keyid_entered && xport.info_auth_keyid == 0);
    // The first test keeps items clear of the packet end and the time stamp; the second keeps the
    // copy below within qdata.
    if (datalen > item_room(sign) || datalen > qdata.size()) {
        std::fprintf(stderr, "***Request items of %zu octets do not fit a %d octet request\n",
                     datalen, xport.req_pkt_size);
        return ERR_NOFIT;
    }

    // Zeroed because the whole request size is sent, so octets not filled below go out as zeros.
    std::uint8_t qpkt[REQ_MAX_AUTH_LEN] = {};
    priv_header h{};
    h.rm_vn_mode = PRIV_RM_VN_MODE(false, false, REQ_VERSION);
    h.implementation = std::uint8_t(implcode);
    h.request_code = std::uint8_t(reqcode);
    h.err_nitems = PRIV_ERR_NITEMS(0, datalen != 0 ? unsigned(qitems) : 0);
    h.zero_itemsize = PRIV_MBZ_ITEMSIZE(unsigned(qsize));
    std::copy_n(qdata.begin(), datalen, qpkt + PRIV_OFF_DATA);

    if (!sign) {
        priv_header_build(h, qpkt);
        // The full request size is sent even when the items fill little of it.
        return sendpkt(std::span(qpkt).first(std::size_t(xport.req_pkt_size)));
    }
    if (ready_key() != 0) return 1;

    // The authentication bit is set before the header is built, because the MAC is computed over
    // the finished header.
    h.auth_seq = PRIV_AUTH_SEQ(true, 0);
    priv_header_build(h, qpkt);
    std::size_t reqlen = std::size_t(xport.req_pkt_size);
    if (xport.info_auth_hashlen > 16) {
        // Longer digests fit only behind a request cut to its items.
        if (xport.req_pkt_size != REQ_LEN_FULL) return 1;
        // Header, items and time stamp are rounded up to a multiple of 4: 61 becomes 64, and 64
        // stays 64.
        reqlen = (PRIV_HEADER_LEN + datalen + PRIV_TS_LEN + 3) & ~std::size_t{3};
    }
    lfp ts{};
    get_systime(&ts);
    lfp_add(ts, prog.delay_time);
    // The stamp takes the last octets before the MAC and must be in place before authencrypt runs
    // over them.
    put_lfp(qpkt, reqlen - PRIV_TS_LEN, ts);
    const std::size_t maclen = authencrypt(xport.info_auth_keyid, qpkt, reqlen);
    if (maclen == 0) {
        std::fprintf(stderr, "Key not found\n");
        return 1;
    }
    // The MAC is the key identifier followed by the digest. A length that differs from the
    // configured digest stops the request before it is sent.
    if (maclen != xport.info_auth_hashlen + KEY_MAC_LEN) {
        std::fprintf(stderr, "%d octet MAC, %lu expected with %lu octet digest\n", int(maclen),
                     (unsigned long)(xport.info_auth_hashlen + KEY_MAC_LEN),
                     (unsigned long)xport.info_auth_hashlen);
        return 1;
    }
    return sendpkt(std::span(qpkt).first(reqlen + maclen));
}

// Checks one datagram and takes its items. Returns DROPPED for a packet to ignore, TAKEN when more
// are needed, 0 when the answer is complete, or the daemon's error code. The header and size tests
// run before any state changes, so a stray packet leaves the assembly as it was.
int response_assembly::accept(std::span<const std::uint8_t> pkt) {
    const auto hdr = priv_header_parse(pkt);
    if (!hdr) {
        if (debug) std::printf("Short (%d byte) packet received\n", int(pkt.size()));
        return DROPPED;
    }
    const priv_header& h = *hdr;
    const int version = PRIV_VERSION(h.rm_vn_mode);
    if (version < PRIV_MIN_VERSION || version > PRIV_MAX_VERSION) {
        if (debug) std::printf("Packet received with version %d\n", version);
        return DROPPED;
    }
    if (PRIV_PKT_MODE(h.rm_vn_mode) != PRIV_MODE) {
        if (debug) std::printf("Packet received with mode %d\n", PRIV_PKT_MODE(h.rm_vn_mode));
        return DROPPED;
    }
    if (PRIV_ISAUTH(h.auth_seq)) {
        if (debug) std::printf("Encrypted packet received\n");
        return DROPPED;
    }
    if (!PRIV_ISRESPONSE(h.rm_vn_mode)) {
        if (debug) std::printf("Received request packet, wanted response\n");
        return DROPPED;
    }
    if (PRIV_MBZ(h.zero_itemsize) != 0) {
        if (debug) std::printf("Received packet with nonzero MBZ field!\n");
        return DROPPED;
    }
    // A late answer to another request can still arrive on the same socket and must not be mixed
    // in.
    if (h.implementation != implcode_ || h.request_code != reqcode_) {
        if (debug)
            std::printf("Received implementation/request of %d/%d, wanted %d/%d", h.implementation,
                        h.request_code, implcode_, reqcode_);
        return DROPPED;
    }
    // An error ends the transaction at once, whatever has been gathered, and its item fields are
    // not looked at.
    if (PRIV_ERR(h.err_nitems) != 0) {
        if (debug && PRIV_ISMORE(h.rm_vn_mode))
            std::printf("Error code %d received on not-final packet\n", PRIV_ERR(h.err_nitems));
        return PRIV_ERR(h.err_nitems);
    }

    const int items = int(PRIV_NITEMS(h.err_nitems));
    const int size = int(PRIV_ITEMSIZE(h.zero_itemsize));
    // Items shorter than expected are padded: with 72 octets expected and 56 sent, pad is 16.
    // Longer items keep their size and are left to the caller's size check.
    const int pad = esize_ > size ? esize_ - size : 0;
    const std::size_t datasize = pkt.size() - PRIV_HEADER_LEN;
    // The claimed items must lie within the datagram, or the copy would read past it. Extra octets
    // behind them are tolerated.
    if (std::size_t(items) * std::size_t(size) > datasize) {
        if (debug)
            std::printf("Received items %d, size %d (total %d), data in packet is %lu\n", items,
                        size, items * size, (unsigned long)datasize);
        return DROPPED;
    }
    // Items are found later by a single size, so all packets must agree on it. The comparison uses
    // the size as sent, before padding.
    if (!first_ && size != firstsize_) {
        if (debug) std::printf("Received itemsize %d, previous %d\n", size, firstsize_);
        return DROPPED;
    }
    const std::size_t padded = std::size_t(items) * std::size_t(size + pad);
    // Bounds the memory one answer can take, counting the padding too.
    if (pos_ + padded > PKTDATA_MAX) {
        if (debug)
            std::printf("Received items %d, size %d padded to %d: over %lu octets in all\n", items,
                        size, size + pad, (unsigned long)PKTDATA_MAX);
        return DROPPED;
    }

    const int seq = PRIV_SEQ(h.auth_seq);
    // A repeated datagram would otherwise store and count its items twice.
    if (seen_[seq]) {
        if (debug) std::printf("Received duplicate sequence number %d\n", seq);
        return DROPPED;
    }
    seen_[seq] = true;
    // The packet without the "more" bit carries the highest sequence number; 999 means it has not
    // come yet.
    if (!PRIV_ISMORE(h.rm_vn_mode)) {
        if (last_ != 999) {
            std::printf("Received second end sequence packet\n");
            return DROPPED;
        }
        last_ = seq;
    }

    // Growing in steps stops once this packet fits, which the PKTDATA_MAX test above has bounded.
    while (pos_ + padded > xport.pktdata.size())
        growpktdata();
    std::span<const std::uint8_t> data = pkt.subspan(PRIV_HEADER_LEN);
    for (int i = 0; i < items; ++i) {
        // Items go in one by one so that zeros can follow each. They are stored in order of
        // arrival, not by sequence number.
        std::copy_n(data.begin() + std::ptrdiff_t(i) * size, size, xport.pktdata.begin() + pos_);
        pos_ += std::size_t(size);
        std::fill_n(xport.pktdata.begin() + pos_, pad, std::uint8_t{0});
        pos_ += std::size_t(pad);
    }
    if (first_) {
        first_ = false;
        firstsize_ = size;
        size_ = size + pad;
    }
    count_ += items;
    ++received_;
    // Numbers start at 0, so a last number of 2 needs three packets, in whatever order they come.
    // While last_ is 999 the answer is not complete.
    return received_ > last_ ? 0 : TAKEN;
}

void response_assembly::print_sequence_numbers() const {
    std::printf("Received sequence numbers");
    for (int n = 0; n <= int(PRIV_MAXSEQ); ++n)
        if (seen_[n]) std::printf(" %d,", n);
    std::printf(last_ != 999 ? " last frame received\n" : " last frame not received\n");
}

reply response_assembly::result() const {
    reply r;
    r.count = count_;
    r.size = size_;
    r.sent_size = firstsize_;
    // The view is taken after all growth and covers just the octets written.
    r.items = std::span<const std::uint8_t>(xport.pktdata).first(pos_);
    return r;
}

// Waits for packets until the answer is complete, an error arrives or time runs out. r is filled
// on a 0 result and is empty otherwise.
int getresponse(int implcode, int reqcode, reply& r, int esize) {
    r = reply{};
    r.items = std::span<const std::uint8_t>(xport.pktdata).first(0);
    response_assembly as(implcode, reqcode, esize);
    // A wait ends at its limit after the request or the last packet taken;
    // packets that are dropped do not put it off, not even a stream of them
    // that never lets the socket run empty.
    double deadline = monotonic_now() + seconds_of(xport.tvout);
    auto timed_out = [&] {
        // Silence and a partial answer are different errors, since the second shows that the
        // daemon is reachable.
        if (!as.any_accepted()) {
            std::fprintf(stderr, "%s: timed out, nothing received\n", xport.currenthost.c_str());
            return ERR_TIMEOUT;
        }
        std::fprintf(stderr, "%s: timed out with incomplete data\n", xport.currenthost.c_str());
        if (debug) as.print_sequence_numbers();
        return ERR_INCOMPLETE;
    };
    std::uint8_t rpkt[RESP_MAX_LEN];
    for (;;) {
        if (interrupted) return ERR_INTERRUPTED; // a SIGINT just before the wait
        // Worked out again on each pass, so interrupted waits do not extend the limit.
        const timeval left = timeval_of(deadline - monotonic_now());
        const int n = xport.channel->wait(&left);
        if (n < 0) {
            // A signal other than the user's interrupt just resumes the wait for the time left.
            if (errno == EINTR) {
                if (interrupted) return ERR_INTERRUPTED;
                continue;
            }
            warning("select fails");
            return ERR_LOCAL;
        }
        if (n == 0) return timed_out();
        const long len = xport.channel->recv(rpkt);
        if (len < 0) {
            if (errno == EINTR && interrupted) return ERR_INTERRUPTED;
            if (errno == EINTR || errno == EAGAIN) {
                // Tested here as well because wait would keep reporting a socket that is ready,
                // and n == 0 would not occur.
                if (monotonic_now() >= deadline) return timed_out();
                continue;
            }
            warning("read");
            return ERR_LOCAL;
        }
        const int res = as.accept(std::span<const std::uint8_t>(rpkt, std::size_t(len)));
        if (res == response_assembly::DROPPED) {
            if (monotonic_now() >= deadline) return timed_out();
            continue;
        }
        if (res == response_assembly::TAKEN) {
            // After a packet is taken, the limit restarts with tvsout, the allowed gap between
            // packets, in place of the wait for the first one.
            deadline = monotonic_now() + seconds_of(xport.tvsout);
            continue;
        }
        if (res == 0) r = as.result();
        return res;
    }
}

namespace {

// Answers still queued from an earlier, abandoned transaction; a flood
// cannot hold the request back for long.
constexpr int DRAIN_MAX = 1000;

int drain() {
    // The size does not matter much: recv discards the rest of a longer datagram.
    std::uint8_t junk[512];
    const timeval none{0, 0};
    for (int i = 0; i < DRAIN_MAX; ++i) {
        if (interrupted) return ERR_INTERRUPTED;
        const int n = xport.channel->wait(&none);
        if (n < 0) {
            if (errno == EINTR) {
                if (interrupted) return ERR_INTERRUPTED;
                continue;
            }
            warning("polling select");
            return ERR_LOCAL;
        }
        // Nothing is queued any more, so the request can go out.
        if (n == 0) return 0;
        (void)xport.channel->recv(junk);
    }
    return 0;
}

const char* error_text(int code, int implcode) {
    switch (code) {
    case INFO_ERR_IMPL:
        // No text for the current implementation, since the caller then tries the older one;
        // doquery also keeps quiet about this null.
        return implcode == IMPL_CURRENT ? nullptr
                                        : "***Server implementation incompatible with our own\n";
    case INFO_ERR_REQ:
        return "***Server doesn't implement this request\n";
    case INFO_ERR_FMT:
        return "***Server reports a format error in the received packet (shouldn't happen)\n";
    case INFO_ERR_NODATA:
        return "***Server reports data not found\n";
    case INFO_ERR_AUTH:
        return "***Permission denied\n";
    case ERR_INCOMPLETE:
        return "***Response from server was incomplete\n";
    case ERR_TIMEOUT:
        return "***Request timed out\n";
    default:
        return nullptr;
    }
}

} // namespace

int doquery(int implcode, int reqcode, int auth, int qitems, int qsize,
            std::span<const std::uint8_t> qdata, reply& r, int quiet_mask, int esize) {
    r = reply{};
    if (!xport.havehost || xport.channel == nullptr) {
        std::fprintf(stderr, "***No host open, use `host' command\n");
        return ERR_LOCAL;
    }
    int res = 0;
    for (;;) {
        res = drain();
        if (res != 0) return res;
        res = sendrequest(implcode, reqcode, auth, qitems, qsize, qdata);
        if (res != 0) return res;
        res = getresponse(implcode, reqcode, r, esize);
        // Only a format error with a smaller size still to try goes round again.
        if (res != INFO_ERR_FMT || xport.req_pkt_size == REQ_LEN_SMALL) break;
        const int oldsize = xport.req_pkt_size;
        xport.req_pkt_size = oldsize == REQ_LEN_FULL ? REQ_LEN_MID : REQ_LEN_SMALL;
        // The size has already dropped, so the older implementation starts with it. For example, a
        // format error at full size returns INFO_ERR_IMPL with the middle size set; a second one
        // under the older implementation moves to the small size and resends; a third is reported.
        if (xport.impl_ver == IMPL_CURRENT) {
            std::fprintf(stderr, "***Warning changing to older implementation\n");
            return INFO_ERR_IMPL;
        }
        std::fprintf(stderr, "***Warning changing the request packet size from %d to %d\n", oldsize,
                     xport.req_pkt_size);
    }
    // Bit n of the mask silences error n: a mask of 8 hides error 3. The code is still returned.
    if (res > 0 && (quiet_mask & (1 << res)) == 0) {
        if (const char* text = error_text(res, implcode))
            std::fputs(text, stderr);
        else if (res != INFO_ERR_IMPL)
            std::fprintf(stderr, "***Server returns unknown error code %d\n", res);
    }
    return res;
}

int change_request(int impl, int reqcode, const item_buffer& items, int esize, FILE* fp) {
    reply r;
    const int res =
        doquery(impl, reqcode, 1, items.count(), items.size(), items.bytes(), r, 0, esize);
    // Confirmed on success alone; doquery has handled the messages for failures.
    if (res == 0) std::fprintf(fp, "done!\n");
    return res;
}

} // namespace quorctl
