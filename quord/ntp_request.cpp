// The private request server: the acceptance tests of a mode-7 request
// (drop tests, implementation, request code, sizes, authentication), the
// request table, and the assembly of responses of up to 128 packets.
#include "ntp_request.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <optional>

#include "ntp_io.h"
#include "ntp_proto.h"
#include "quor/authkeys.h"
#include "quor/globals.h"
#include "quor/log_limit.h"
#include "quor/msyslog.h"
#include "quor/recvbuff.h"
#include "quor/textconv.h"
#include "quor/wire_bytes.h"

// Answers mode-7 requests one at a time. `process_private` drops malformed packets without an
// answer, refuses others with a bare header carrying an error code, and passes the rest to the
// handler of their table row. Handlers that return data call `prepare_pkt` for the first slot,
// `more_pkt` after filling each slot, and `flush_pkt` at the end. The response under construction
// lives in `request_module`, so a second one must not be started before the first is flushed.
request_state request_module;
uint32_t& info_auth_keyid = request_module.info_auth_keyid;
priv_sender priv_sendpkt = sendpkt;

namespace {

// ---- the request table ----

struct req_proc {
    uint8_t code;
    req_handler handler;
};

// The handlers of ntp_request_sizes (quor/private_message.h), row by row.
constexpr req_proc ntp_codes[] = {
    {REQ_PEER_LIST, list_peers},
    {REQ_PEER_LIST_SUM, list_peers_sum},
    {REQ_PEER_INFO, peer_info},
    {REQ_PEER_STATS, peer_stats},
    {REQ_SYS_INFO, sys_info},
    {REQ_SYS_STATS, sys_stats},
    {REQ_IO_STATS, io_stats},
    {REQ_MEM_STATS, mem_stats},
    {REQ_LOOP_INFO, loop_info},
    {REQ_TIMER_STATS, timer_stats},
    {REQ_CONFIG, do_conf},
    {REQ_UNCONFIG, do_unconf},
    {REQ_SET_SYS_FLAG, set_sys_flag},
    {REQ_CLR_SYS_FLAG, clr_sys_flag},
    {REQ_GET_RESTRICT, list_restrict},
    {REQ_RESADDFLAGS, do_resaddflags},
    {REQ_RESSUBFLAGS, do_ressubflags},
    {REQ_UNRESTRICT, do_unrestrict},
    {REQ_MON_GETLIST, mon_getlist},
    {REQ_MON_GETLIST_1, mon_getlist},
    {REQ_RESET_STATS, reset_stats},
    {REQ_RESET_PEER, reset_peer},
    {REQ_REREAD_KEYS, do_key_reread},
    {REQ_TRUSTKEY, trust_key},
    {REQ_UNTRUSTKEY, untrust_key},
    {REQ_AUTHINFO, get_auth_info},
    {REQ_TRAPS, req_get_traps},
    {REQ_ADD_TRAP, req_set_trap},
    {REQ_CLR_TRAP, req_clr_trap},
    {REQ_REQUEST_KEY, set_request_keyid},
    {REQ_CONTROL_KEY, set_control_keyid},
    {REQ_GET_CTLSTATS, get_ctl_stats},
    {REQ_GET_KERNEL, get_kernel_info},
    {REQ_GET_CLOCKINFO, get_clock_info},
    {REQ_SET_CLKFUDGE, set_clock_fudge},
    {REQ_GET_CLKBUGINFO, get_clkbug_info},
    {REQ_IF_STATS, get_if_stats},
    {REQ_IF_RELOAD, do_if_reload},
};

// `handler_of` pairs the two tables by position alone. Comparing length and codes at compile time
// stops a row added or moved in one table from running the wrong handler.
constexpr bool handlers_match_sizes() {
    if (std::size(ntp_codes) != std::size(ntp_request_sizes)) return false;
    for (std::size_t i = 0; i < std::size(ntp_codes); ++i)
        if (ntp_codes[i].code != ntp_request_sizes[i].code) return false;
    return true;
}
static_assert(handlers_match_sizes(), "ntp_codes and ntp_request_sizes differ");

// `row` must point into `ntp_request_sizes`, since its distance from the start is the index: the
// third row, for instance, gives `peer_info`.
req_handler handler_of(const priv_request_sizes* row) {
    return ntp_codes[row - std::data(ntp_request_sizes)].handler;
}

// Lines a remote sender can cause.
log_limit drop_log{"process_private: drop test failed"};
log_limit auth_log{"process_private: failed auth"};
log_limit length_log{"process_private: bad pkt length"};
log_limit modify_log{"process_private: failed auth mod_okay"};

// ---- step 1: drop tests ----

// The number of the first drop test the packet fails, or 0. A test reads
// only octets the packet has: one whose octets are missing is left to
// test 8, the length.
int failed_drop_test(std::span<const uint8_t> pkt) {
    // Tests run in order and the first failure wins. An empty packet gives 8, as does a single
    // octet that passes tests 1 to 4. A result of 0 therefore also promises a complete header.
    const std::size_t n = pkt.size();
    if (n >= 1) {
        const uint8_t rm_vn_mode = pkt[0];
        if (PRIV_ISRESPONSE(rm_vn_mode)) return 1;
        if (PRIV_ISMORE(rm_vn_mode)) return 2;
        if (PRIV_VERSION(rm_vn_mode) > PRIV_MAX_VERSION) return 3;
        if (PRIV_VERSION(rm_vn_mode) < PRIV_MIN_VERSION) return 4;
    }
    if (n >= 2 && PRIV_SEQ(pkt[1]) != 0) return 5;
    if (n >= PRIV_OFF_ERR_NITEMS + 2 && PRIV_ERR(get_be16(pkt, PRIV_OFF_ERR_NITEMS)) != 0) return 6;
    if (n >= PRIV_OFF_ZERO_ITEMSIZE + 2 && PRIV_MBZ(get_be16(pkt, PRIV_OFF_ZERO_ITEMSIZE)) != 0)
        return 7;
    if (n < PRIV_HEADER_LEN) return 8;
    return 0;
}

void log_drop(int test, const sockaddr_u* srcadr) {
    if (!(ntp_syslogmask & NLOG_SYSEVENT)) return;
    // At most one line a minute: after a drop logged at time 100, those up to 159 are only counted
    // and one at 160 is logged again.
    if (current_time < request_module.next_drop_log) {
        msyslog_held(drop_log, LOG_ERR); // the count line says how many drops went unlogged
        return;
    }
    msyslog_limited(drop_log, LOG_ERR, "process_private: drop test %d failed, pkt from %s", test,
                    socktoa(srcadr));
    request_module.next_drop_log = current_time + 60;
}

// ---- step 8: authentication ----

// 0 when the request is authentic and may change settings, else the error
// to answer.
uint8_t check_auth(const recvbuf* rbufp, const priv_request& req, int mod_okay) {
    const std::size_t len = req.pkt.size();
    // The item count and size say where the data ends and the time stamp and MAC begin; if they do
    // not fit the length, there is no key ID to read.
    const auto tail = priv_locate_tail(len, req.nitems, req.itemsize);
    if (!tail) return INFO_ERR_FMT;
    const keyid_t keyid = get_be32(req.pkt, tail->mac_offset);
    const bool auth_bit = PRIV_ISAUTH(req.header.auth_seq);
    const uint32_t request_key = info_auth_keyid;
    // Only the one configured request key is accepted. While it is 0, all requests that need
    // authentication are refused.
    if (!auth_bit || request_key == 0 || keyid != request_key) {
        msyslog_limited(auth_log, LOG_DEBUG,
                        "process_private: failed auth %d info_auth_keyid %u pkt keyid %u maclen "
                        "%lu\n",
                        auth_bit ? 1 : 0, request_key, keyid,
                        static_cast<unsigned long>(tail->mac_len));
        return INFO_ERR_AUTH;
    }
    if (len > REQ_MAX_AUTH_LEN) {
        msyslog_limited(length_log, LOG_ERR, "process_private: bad pkt length %lu",
                        static_cast<unsigned long>(len));
        return INFO_ERR_FMT;
    }
    // The right key ID is not enough: the sender must be allowed to modify settings and the key
    // must be present. Only the first of these failures counts as restricted.
    if (!mod_okay || !authhavekey(request_key)) {
        msyslog_limited(modify_log, LOG_DEBUG, "process_private: failed auth mod_okay %d\n",
                        mod_okay);
        if (!mod_okay) ++sys_restricted;
        return INFO_ERR_AUTH;
    }
    // The sender's stamp may differ from the receive time by at most `INFO_TS_MAXSKEW` either way,
    // which limits how long a captured request can be replayed.
    lfp skew = get_lfp(req.pkt, tail->ts_offset);
    lfp_sub(skew, rbufp->recv_time);
    if (std::fabs(lfp_to_double(skew)) > INFO_TS_MAXSKEW) return INFO_ERR_AUTH;
    // The MAC comes last, so its computation is spent only on requests that pass the cheaper
    // tests.
    if (!authdecrypt(request_key, req.pkt, tail->mac_offset, tail->mac_len)) return INFO_ERR_AUTH;
    return 0;
}

// ---- sending ----

uint8_t response_version() {
    // Replies follow the version of the request being handled; 2 stands in while `reqver` is 0.
    return reqver != 0 ? reqver : 2;
}

// Sends what `rpkt` holds and changes no counters, so `more_pkt` must reset them itself. The
// authentication bit is off: responses carry no MAC.
void send_response(bool more) {
    auto& m = request_module;
    priv_header h = m.rhdr;
    h.rm_vn_mode = PRIV_RM_VN_MODE(true, more, response_version());
    h.auth_seq = PRIV_AUTH_SEQ(false, m.seqno);
    h.err_nitems = PRIV_ERR_NITEMS(INFO_OKAY, m.nitems);
    h.zero_itemsize = PRIV_MBZ_ITEMSIZE(static_cast<unsigned>(m.itemsize));
    priv_header_build(h, m.rpkt);
    priv_sendpkt(&m.toaddr, m.frominter, -1, m.rpkt.data(),
                 static_cast<int>(PRIV_HEADER_LEN + m.databytes));
}

// Takes its destination and codes as arguments instead of from `request_module`, so a refusal can
// be sent without `prepare_pkt`.
void send_ack(sockaddr_u* dest, interface* inter, uint8_t implementation, uint8_t request_code,
              uint8_t errcode) {
    std::array<uint8_t, PRIV_HEADER_LEN> ack{};
    const priv_header h{PRIV_RM_VN_MODE(true, false, response_version()),
                        0,
                        implementation,
                        request_code,
                        PRIV_ERR_NITEMS(errcode, 0),
                        PRIV_MBZ_ITEMSIZE(0)};
    priv_header_build(h, ack);
    priv_sendpkt(dest, inter, -1, ack.data(), static_cast<int>(ack.size()));
}

// The slot is a view into `rpkt`, not a copy. Callers must first make sure that `offset` plus the
// item size stays within `RESP_DATA_SIZE`.
std::span<uint8_t> data_slot(std::size_t offset) {
    return std::span(request_module.rpkt).subspan(PRIV_OFF_DATA + offset, request_module.itemsize);
}

} // namespace

// Accepts a valid MAC under whichever trusted key the packet names. Unlike `check_auth` it does
// not ask for the request key or look at the time stamp.
bool priv_request_signed(std::span<const uint8_t> pkt) {
    const std::optional<priv_header> h = priv_header_parse(pkt);
    if (!h || !PRIV_ISAUTH(h->auth_seq)) return false;
    const auto tail =
        priv_locate_tail(pkt.size(), PRIV_NITEMS(h->err_nitems), PRIV_ITEMSIZE(h->zero_itemsize));
    if (!tail) return false;
    const keyid_t keyid = get_be32(pkt, tail->mac_offset);
    return authistrusted(keyid) && authdecrypt(keyid, pkt, tail->mac_offset, tail->mac_len);
}

std::span<const uint8_t> priv_request::item(unsigned i) const {
    if (i >= nitems) return {};
    const std::size_t start = PRIV_HEADER_LEN + std::size_t{i} * itemsize;
    // The first test keeps the subtraction from wrapping around. An item that would run past the
    // packet's end comes back empty, never shortened, so handlers can test for an empty span.
    if (start > pkt.size() || pkt.size() - start < itemsize) return {};
    return pkt.subspan(start, itemsize);
}

void req_ack(sockaddr_u* srcadr, interface* inter, const priv_request& req, uint8_t errcode) {
    send_ack(srcadr, inter, req.header.implementation, req.header.request_code, errcode);
}

std::span<uint8_t> prepare_pkt(sockaddr_u* srcadr, interface* inter, const priv_request& req,
                               std::size_t itemsize) {
    // A larger item could never fit a packet, and size 0 would let `more_pkt` add items without
    // filling one.
    REQUIRE(itemsize > 0 && itemsize <= RESP_DATA_SIZE);
    auto& m = request_module;
    m.rhdr = priv_header{};
    m.rhdr.implementation = req.header.implementation;
    m.rhdr.request_code = req.header.request_code;
    m.itemsize = itemsize;
    // Address and endpoint are kept because later packets are sent from `more_pkt` and
    // `flush_pkt`, which are not given them.
    m.toaddr = *srcadr;
    m.frominter = inter;
    m.seqno = 0;
    m.nitems = 0;
    m.databytes = 0;
    m.usingexbuf = false;
    return data_slot(0);
}

std::span<uint8_t> more_pkt() {
    auto& m = request_module;
    // A full packet waits until another item is really there, because only then is the "more" bit
    // known. If three items fit, the third call returns `exbuf`. The fourth sends the three, moves
    // the extra item to the front of the next packet and returns the slot behind it.
    if (m.usingexbuf) {
        send_response(true);
        std::copy_n(m.exbuf.begin(), m.itemsize, m.rpkt.begin() + PRIV_OFF_DATA);
        ++m.seqno;
        m.databytes = 0;
        m.nitems = 0;
        m.usingexbuf = false;
    }
    m.databytes += m.itemsize;
    ++m.nitems;
    if (m.databytes + m.itemsize <= RESP_DATA_SIZE) return data_slot(m.databytes);
    // The sequence number cannot go higher, so the handler gets an empty span and must stop adding
    // items. The full packet stays in `rpkt` for `flush_pkt` to send.
    if (m.seqno == PRIV_MAXSEQ) return {};
    m.usingexbuf = true;
    return std::span(m.exbuf).first(m.itemsize);
}

void flush_pkt() {
    auto& m = request_module;
    // Nothing was added, so the client gets a "no data" answer instead of an empty success.
    if (m.seqno == 0 && m.nitems == 0) {
        send_ack(&m.toaddr, m.frominter, m.rhdr.implementation, m.rhdr.request_code,
                 INFO_ERR_NODATA);
        return;
    }
    // The last packet goes without the "more" bit. A slot handed out in `exbuf` but not followed
    // by `more_pkt` is not part of it.
    send_response(false);
}

void request_endpoint_gone(const interface* ep) {
    auto& m = request_module;
    // Keeps the response from being sent through an endpoint that has gone: the wildcard interface
    // of the destination's family takes its place.
    if (ep != m.frominter) return;
    m.frominter = m.toaddr.sa.sa_family == AF_INET6 ? any6_interface : any_interface;
}

void init_request() {
    // Assigning into the existing object keeps the reference `info_auth_keyid` bound to it; the
    // key ID returns to its initial value with the rest.
    request_module = request_state{};
    auth_timereset = 0;
}

void reset_auth_stats() {
    authkeylookups = 0;
    authkeynotfound = 0;
    authencryptions = 0;
    authdecryptions = 0;
    authkeyuncached = 0;
    // Records when the counting began, so the counters can be read as totals since that moment.
    auth_timereset = static_cast<uint32_t>(current_time);
}

void process_private(recvbuf* rbufp, int mod_okay) {
    const int length = std::clamp(rbufp->recv_length, 0, static_cast<int>(RX_BUFF_SIZE));
    const std::span<const uint8_t> pkt(rbufp->recv_buffer, static_cast<std::size_t>(length));
    sockaddr_u* srcadr = &rbufp->recv_srcadr;
    interface* inter = rbufp->dstadr;

    // No answer goes out here, so malformed packets and stray responses cannot set off an exchange
    // of error replies.
    if (const int test = failed_drop_test(pkt); test != 0) {
        log_drop(test, srcadr);
        return;
    }
    priv_request req;
    // The optional holds a value because drop test 8 has already checked the length.
    req.header = *priv_header_parse(pkt);
    // A view into the receive buffer, so the request must not be used after `rbufp` is released.
    req.pkt = pkt;
    req.nitems = PRIV_NITEMS(req.header.err_nitems);
    req.itemsize = PRIV_ITEMSIZE(req.header.zero_itemsize);
    // Set before the first `req_ack` below, so that refusals also carry the version of this
    // request.
    reqver = PRIV_VERSION(req.header.rm_vn_mode);
    if (debug >= 3)
        mprintf("process_private: impl %d req %d\n", req.header.implementation,
                req.header.request_code);

    const uint8_t impl = req.header.implementation;
    if (impl == IMPL_UNIV) { // no universal request exists
        req_ack(srcadr, inter, req, INFO_ERR_REQ);
        return;
    }
    if (impl != IMPL_OLD && impl != IMPL_CURRENT) {
        req_ack(srcadr, inter, req, INFO_ERR_IMPL);
        return;
    }
    const priv_request_sizes* row = priv_find_request(req.header.request_code);
    if (row == nullptr) {
        req_ack(srcadr, inter, req, INFO_ERR_REQ);
        return;
    }
    // The claimed items must be present: ten of 72 octets need 720 octets after the header. The
    // count is not checked for rows with a `v4_itemsize` of 0. Doing this before authentication
    // means a badly sized request gets a format error whatever its key.
    if (!priv_itemsize_ok(*row, impl, req.itemsize) ||
        (row->v4_itemsize != 0 &&
         std::size_t{req.nitems} * req.itemsize > pkt.size() - PRIV_HEADER_LEN)) {
        req_ack(srcadr, inter, req, INFO_ERR_FMT);
        return;
    }
    // Set before the handler runs, because handlers are not given the implementation number as an
    // argument of its own.
    client_v6_capable = impl == IMPL_CURRENT ? 1 : 0;
    if (row->needs_auth) {
        if (const uint8_t err = check_auth(rbufp, req, mod_okay); err != 0) {
            req_ack(srcadr, inter, req, err);
            return;
        }
    }
    handler_of(row)(srcadr, inter, req);
}
