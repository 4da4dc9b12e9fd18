// A scripted fake of the daemon's private (mode-7) server for quorctl's
// tests. A script sees each request and returns the datagrams that answer
// it: items cut into packets in any order, duplicated or missing, error
// packets, malformed packets, or nothing at all. Two ways in:
//  - memory_channel stands in for quorctl's socket inside the test process
//    (no network; a wait with nothing queued is a time-out at once);
//  - responder answers on a loopback address, port 123, from a thread
//    (sandbox tests running the real program).
// Both record every request.
#pragma once

#include <gtest/gtest.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "loopback_responder.h"
#include "quor/authkeys.h"
#include "quor/globals.h"
#include "quor/lib_strbuf.h"
#include "quor/private_message.h"
#include "quor/wire_bytes.h"
#include "quorctl.h"

namespace fake7 {

using quor::testtool::datagram;

// A request as the fake daemon received it.
struct request {
    datagram bytes;
    priv_header header{};

    int impl() const { return header.implementation; }
    int code() const { return header.request_code; }
    int nitems() const { return int(PRIV_NITEMS(header.err_nitems)); }
    int itemsize() const { return int(PRIV_ITEMSIZE(header.zero_itemsize)); }
    bool authenticated() const { return PRIV_ISAUTH(header.auth_seq); }
    // Item i as sent.
    std::span<const std::uint8_t> item(int i) const {
        return std::span(bytes).subspan(PRIV_HEADER_LEN + std::size_t(i * itemsize()),
                                        std::size_t(itemsize()));
    }
};

inline request parse_request(std::span<const std::uint8_t> bytes) {
    request r;
    r.bytes.assign(bytes.begin(), bytes.end());
    if (auto h = priv_header_parse(bytes)) r.header = *h;
    return r;
}

// Items encoded back to back in one form.
template <typename Item>
datagram encode_items(const std::vector<Item>& items, priv_form form = priv_form::current) {
    datagram out(items.size() * priv_item_size<Item>(form));
    std::size_t pos = 0;
    for (const Item& it : items)
        pos += priv_encode(it, form, std::span(out).subspan(pos));
    return out;
}

// How the items of an answer are cut and sent.
struct answer_options {
    int per_packet = 0;       // items per packet; 0: as many as 500 octets hold
    std::vector<int> order;   // send order of packet indexes; empty: in order
    std::vector<int> drop;    // packets never sent
    std::vector<int> dup;     // packets sent twice
    int impl = -1;            // -1: the request's
    int code = -1;            // -1: the request's
    std::uint8_t version = 2; // of every packet
    bool extra_end = false;   // one more packet without the more bit
};

inline datagram make_packet(int impl, int code, int seq, bool more, int nitems, int itemsize,
                            std::span<const std::uint8_t> data, std::uint8_t version = 2,
                            int err = 0) {
    priv_header h{};
    h.rm_vn_mode = PRIV_RM_VN_MODE(true, more, version);
    h.auth_seq = PRIV_AUTH_SEQ(false, unsigned(seq));
    h.implementation = std::uint8_t(impl);
    h.request_code = std::uint8_t(code);
    h.err_nitems = PRIV_ERR_NITEMS(std::uint8_t(err), unsigned(nitems));
    h.zero_itemsize = PRIV_MBZ_ITEMSIZE(unsigned(itemsize));
    datagram d(PRIV_HEADER_LEN + data.size());
    priv_header_build(h, d);
    std::copy(data.begin(), data.end(), d.begin() + PRIV_HEADER_LEN);
    return d;
}

// The packets of an answer with `items` (itemsize octets each).
inline std::vector<datagram> make_answer(const request& req, std::span<const std::uint8_t> items,
                                         int itemsize, const answer_options& o = {}) {
    const int impl = o.impl >= 0 ? o.impl : req.impl();
    const int code = o.code >= 0 ? o.code : req.code();
    const int total = itemsize > 0 ? int(items.size()) / itemsize : 0;
    const int per =
        o.per_packet > 0 ? o.per_packet : std::max(1, int(RESP_DATA_SIZE) / std::max(itemsize, 1));
    std::vector<datagram> pkts;
    int seq = 0;
    for (int first = 0; first < total || (total == 0 && seq == 0); first += per, ++seq) {
        const int n = std::min(per, total - first);
        const bool more = first + n < total;
        pkts.push_back(make_packet(
            impl, code, seq, more, n, itemsize,
            items.subspan(std::size_t(first * itemsize), std::size_t(n * itemsize)), o.version));
        if (total == 0) break;
    }
    if (o.extra_end)
        pkts.push_back(make_packet(impl, code, seq, false, 0, itemsize, {}, o.version));
    std::vector<int> order = o.order;
    if (order.empty())
        for (int i = 0; i < int(pkts.size()); ++i)
            order.push_back(i);
    std::vector<datagram> out;
    for (int i : order) {
        if (i < 0 || i >= int(pkts.size())) continue;
        if (std::find(o.drop.begin(), o.drop.end(), i) != o.drop.end()) continue;
        out.push_back(pkts[std::size_t(i)]);
        if (std::find(o.dup.begin(), o.dup.end(), i) != o.dup.end())
            out.push_back(pkts[std::size_t(i)]);
    }
    return out;
}

template <typename Item>
std::vector<datagram> answer_with(const request& req, const std::vector<Item>& items,
                                  const answer_options& o = {}) {
    const priv_form form = req.impl() == IMPL_CURRENT ? priv_form::current : priv_form::old_form;
    const datagram data = encode_items(items, form);
    return make_answer(req, data, int(priv_item_size<Item>(form)), o);
}

// One packet with an error code.
inline datagram make_error(const request& req, int err, bool more = false) {
    return make_packet(req.impl(), req.code(), 0, more, 0, 0, {}, 2, err);
}

using script = std::function<std::vector<datagram>(const request&)>;

class request_log {
  public:
    void add(request r) {
        std::lock_guard<std::mutex> l(m_);
        log_.push_back(std::move(r));
    }
    std::vector<request> requests() const {
        std::lock_guard<std::mutex> l(m_);
        return log_;
    }

  private:
    mutable std::mutex m_;
    std::vector<request> log_;
};

// The fake in the client's own process. Datagrams queued before the
// first request (stale answers) sit in front of the script's.
class memory_channel : public quorctl::datagram_channel {
  public:
    memory_channel(script s, std::shared_ptr<request_log> log)
        : script_(std::move(s)), log_(std::move(log)) {}

    int send(std::span<const std::uint8_t> msg) override {
        request r = parse_request(msg);
        log_->add(r);
        for (datagram& d : script_(r))
            pending_.push_back(std::move(d));
        return 0;
    }
    int wait(const timeval*) override {
        if (quorctl::interrupted) {
            errno = EINTR;
            return -1;
        }
        if (interrupt_at_wait_ > 0 && --interrupt_at_wait_ == 0) {
            quorctl::interrupted = 1;
            errno = EINTR;
            return -1;
        }
        return pending_.empty() ? 0 : 1;
    }
    long recv(std::span<std::uint8_t> buf) override {
        if (pending_.empty()) {
            errno = EAGAIN;
            return -1;
        }
        datagram d = std::move(pending_.front());
        pending_.pop_front();
        const std::size_t n = std::min(d.size(), buf.size());
        std::copy_n(d.begin(), n, buf.begin());
        return long(n);
    }
    void queue(datagram d) { pending_.push_back(std::move(d)); }
    // The n-th wait from now sees a SIGINT.
    void interrupt_at_wait(int n) { interrupt_at_wait_ = n; }

  private:
    script script_;
    std::shared_ptr<request_log> log_;
    std::deque<datagram> pending_;
    int interrupt_at_wait_ = 0;
};

// Makes the memory fake the client's open host, as openhost leaves it.
inline std::shared_ptr<request_log> attach(script s, memory_channel** chan = nullptr,
                                           const char* name = "127.0.0.1") {
    auto log = std::make_shared<request_log>();
    auto c = std::make_unique<memory_channel>(std::move(s), log);
    if (chan != nullptr) *chan = c.get();
    quorctl::xport.channel = std::move(c);
    quorctl::xport.havehost = 1;
    quorctl::xport.currenthost = name;
    quorctl::xport.s_port = htons(123);
    quorctl::xport.impl_ver = IMPL_CURRENT;
    quorctl::xport.req_pkt_size = quorctl::REQ_LEN_FULL;
    return log;
}

// The fake on a loopback address, port 123 (sandbox only).
class responder {
  public:
    responder(const char* address, script s)
        : log_(std::make_shared<request_log>()),
          server_(address, 123, [log = log_, s = std::move(s)](std::span<const std::uint8_t> got) {
              request r = parse_request(got);
              log->add(r);
              return s(r);
          }) {}
    bool bound() const { return server_.bound(); }
    std::vector<request> requests() const { return log_->requests(); }

  private:
    std::shared_ptr<request_log> log_;
    quor::testtool::loopback_responder server_;
};

// Runs a command line through the shell with both streams captured.
struct run_result {
    std::string out;
    std::string err;
};

inline run_result run(const std::string& line) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    quorctl::docmd(line.c_str());
    run_result r;
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

// Fresh program state, as start-up leaves it before any host is open.
inline void reset_quorctl() {
    init_lib();
    quorctl::init_program();
    quorctl::init_transport();
    quorctl::init_shell();
    init_auth();
}

// Each test starts from that state, with debug output off.
class quorctl_test : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_quorctl();
        saved_debug_ = debug;
        debug = 0;
    }
    void TearDown() override {
        debug = saved_debug_;
        quorctl::interrupted = 0;
    }

  private:
    int saved_debug_ = 0;
};

// The same with request key 1 (MD5, "secret") known and trusted, so that
// signed requests go without prompts.
class quorctl_signed_test : public quorctl_test {
  protected:
    void SetUp() override {
        quorctl_test::SetUp();
        quorctl::prog.showhostnames = 0;
        quorctl::xport.info_auth_keyid = 1;
        authusekey(1, NID_md5, "secret");
        authtrust(1, 1);
    }
};

// A fake that accepts every request and answers with no items.
inline std::shared_ptr<request_log> accept_all() {
    return attach([](const request& q) { return make_answer(q, {}, 0); });
}

// An association of the peer summary: remote address src, local
// 127.0.0.1, stratum 2, polls 6, reach 377.
inline peer_summary_item association(std::uint32_t src, std::uint8_t hmode,
                                     std::uint8_t flags = 0) {
    peer_summary_item p{};
    p.dstadr = 0x7f000001;
    p.srcadr = src;
    p.stratum = 2;
    p.hpoll = 6;
    p.ppoll = 6;
    p.reach = 0377;
    p.hmode = hmode;
    p.flags = flags;
    return p;
}

} // namespace fake7
