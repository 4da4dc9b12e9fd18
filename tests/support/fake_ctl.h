// A scripted fake of the daemon's control (mode 6) server for the query
// program's tests. A script sees each request and returns the datagrams
// to answer it with: fragments in any order, duplicated or missing, error
// replies, signed or forged replies, or nothing at all. Two ways in:
//  - memory_channel stands in for quorquery's socket inside the test
//    process (no network; a wait with nothing queued is a time-out at once);
//  - loopback_server answers on a loopback address and port 123 from a
//    thread of the test process (sandbox tests, the real program as child).
// Both record every request.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "loopback_responder.h"
#include "quor/authkeys.h"
#include "quor/control_message.h"
#include "quor/wire_bytes.h"
#include "quorquery.h"

namespace fakectl {

using datagram = std::vector<std::uint8_t>;

// A request as the fake daemon received it.
struct request {
    datagram bytes;
    ctl_header header{};
    std::string data;       // the count data octets
    std::size_t maclen = 0; // octets after the MAC-covered part
    keyid_t keyid = 0;      // of the MAC, when there is one

    int opcode() const { return CTL_OP(header.r_m_e_op); }
    bool has_mac() const { return maclen >= KEY_MAC_LEN; }
};

inline request parse_request(std::span<const std::uint8_t> bytes) {
    request r;
    r.bytes.assign(bytes.begin(), bytes.end());
    const ctl_frame_result f = ctl_frame_parse(bytes);
    r.header = f.frame.header;
    r.data.assign(reinterpret_cast<const char*>(f.frame.data.data()), f.frame.data.size());
    r.maclen = f.frame.mac.size();
    if (r.maclen >= KEY_MAC_LEN) r.keyid = get_be32(f.frame.mac, 0);
    return r;
}

// How a text reply is cut and sent.
struct reply_options {
    std::uint16_t status = 0;
    std::size_t frag_size = CTL_MAX_DATA_LEN; // data octets per fragment
    std::vector<int> order{};                 // send order of fragment indexes; empty: in order
    std::vector<int> drop{};                  // fragments never sent
    std::vector<int> dup{};                   // fragments sent twice
    keyid_t mac_key = 0;                      // sign each fragment with this key (in the table)
    bool forge_mac = false;                   // spoil the digest's last octet
    bool key0_mac = false;  // a bare key ID 0, as a daemon signs when the request's key failed
    int opcode = -1;        // -1: the request's
    int sequence_delta = 0; // answer for another sequence number
    int associd = -1;       // -1: the request's
};

inline datagram make_fragment(const request& req, const reply_options& o, std::string_view part,
                              std::size_t offset, bool more) {
    ctl_header h{};
    h.li_vn_mode = CTL_LI_VN_MODE(0, CTL_VERSION(req.header.li_vn_mode));
    const int op = o.opcode >= 0 ? o.opcode : req.opcode();
    h.r_m_e_op =
        static_cast<std::uint8_t>(CTL_RESPONSE | (more ? CTL_MORE : 0) | (op & CTL_OP_MASK));
    h.sequence = static_cast<std::uint16_t>(req.header.sequence + o.sequence_delta);
    h.status = o.status;
    h.associd = o.associd >= 0 ? static_cast<std::uint16_t>(o.associd) : req.header.associd;
    h.offset = static_cast<std::uint16_t>(offset);
    h.count = static_cast<std::uint16_t>(part.size());
    const bool mac = o.mac_key != 0 || o.key0_mac;
    const std::size_t len = mac ? ctl_auth_len(part.size()) : ctl_padded_len(part.size());
    datagram d(len + MAX_MAC_LEN, 0);
    ctl_header_build(h, d);
    std::memcpy(d.data() + CTL_HEADER_LEN, part.data(), part.size());
    std::size_t total = len;
    if (o.mac_key != 0) {
        total += authencrypt(o.mac_key, std::span(d), len);
        if (o.forge_mac) d[total - 1] ^= 1;
    } else if (o.key0_mac) {
        total += KEY_MAC_LEN; // the key ID's four zero octets
    }
    d.resize(total);
    return d;
}

// The datagrams of a text reply.
inline std::vector<datagram> make_reply(const request& req, std::string_view text,
                                        const reply_options& o = {}) {
    std::vector<datagram> frags;
    std::size_t off = 0;
    do {
        const std::size_t n = std::min(o.frag_size, text.size() - off);
        frags.push_back(make_fragment(req, o, text.substr(off, n), off, off + n < text.size()));
        off += n;
    } while (off < text.size());
    std::vector<int> order = o.order;
    if (order.empty())
        for (int i = 0; i < int(frags.size()); ++i)
            order.push_back(i);
    std::vector<datagram> out;
    for (int i : order) {
        if (i < 0 || i >= int(frags.size())) continue;
        if (std::find(o.drop.begin(), o.drop.end(), i) != o.drop.end()) continue;
        out.push_back(frags[std::size_t(i)]);
        if (std::find(o.dup.begin(), o.dup.end(), i) != o.dup.end())
            out.push_back(frags[std::size_t(i)]);
    }
    return out;
}

// An error reply with the code in the status word's high octet.
inline datagram make_error(const request& req, int code, bool more = false) {
    ctl_header h{};
    h.li_vn_mode = CTL_LI_VN_MODE(0, CTL_VERSION(req.header.li_vn_mode));
    h.r_m_e_op =
        static_cast<std::uint8_t>(CTL_RESPONSE | CTL_ERROR | (more ? CTL_MORE : 0) | req.opcode());
    h.sequence = req.header.sequence;
    h.status = CTL_ERROR_STATUS(static_cast<std::uint8_t>(code));
    h.associd = req.header.associd;
    datagram d(CTL_HEADER_LEN, 0);
    ctl_header_build(h, d);
    return d;
}

// The association list's data: ID and status word, 4 octets each.
inline std::string assoc_data(std::initializer_list<std::pair<std::uint16_t, std::uint16_t>> l) {
    std::string s;
    for (auto [id, st] : l) {
        s += char(id >> 8);
        s += char(id & 0xff);
        s += char(st >> 8);
        s += char(st & 0xff);
    }
    return s;
}

using script = std::function<std::vector<datagram>(const request&)>;

// Requests seen, shared by both fakes.
class request_log {
  public:
    void add(const request& r) {
        std::lock_guard<std::mutex> l(m_);
        log_.push_back(r);
    }
    std::vector<request> requests() const {
        std::lock_guard<std::mutex> l(m_);
        return log_;
    }
    std::size_t count() const {
        std::lock_guard<std::mutex> l(m_);
        return log_.size();
    }

  private:
    mutable std::mutex m_;
    std::vector<request> log_;
};

// The fake in the client's own process.
class memory_channel : public quorquery::ctl_channel {
  public:
    memory_channel(script s, std::shared_ptr<request_log> log)
        : script_(std::move(s)), log_(std::move(log)) {}

    int send(std::span<const std::uint8_t> msg) override {
        const request r = parse_request(msg);
        log_->add(r);
        for (datagram& d : script_(r))
            pending_.push_back(std::move(d));
        return 0;
    }
    wait_result wait(timeval) override {
        if (quorquery::interrupt_pending) return wait_result::interrupted;
        return pending_.empty() ? wait_result::timeout : wait_result::ready;
    }
    long recv(std::span<std::uint8_t> buf) override {
        datagram d = std::move(pending_.front());
        pending_.pop_front();
        const std::size_t n = std::min(d.size(), buf.size());
        if (n > 0) std::memcpy(buf.data(), d.data(), n);
        return long(n);
    }

  private:
    script script_;
    std::shared_ptr<request_log> log_;
    std::deque<datagram> pending_;
};

// Makes the memory fake the client's open host, named `name`.
inline std::shared_ptr<request_log> attach_memory_fake(script s, const char* name = "127.0.0.1") {
    auto log = std::make_shared<request_log>();
    quorquery::xport.channel = std::make_unique<memory_channel>(std::move(s), log);
    quorquery::xport.havehost = true;
    quorquery::xport.currenthost = name;
    quorquery::xport.currenthostisnum = true;
    return log;
}

// The fake on a loopback address, port 123, served by a thread.
class loopback_server {
  public:
    loopback_server(const char* address, script s)
        : server_(address, 123, [this, s = std::move(s)](std::span<const std::uint8_t> got) {
              const request r = parse_request(got);
              log_.add(r);
              return s(r);
          }) {}

    bool bound() const { return server_.bound(); }
    std::vector<request> requests() const { return log_.requests(); }
    std::size_t count() const { return log_.count(); }

  private:
    request_log log_; // before server_: its thread uses the log
    quor::testtool::loopback_responder server_;
};

} // namespace fakectl
