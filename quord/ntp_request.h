// The private request server's parts that its units share: the request as
// a handler sees it, the assembly of responses, the module state, and the
// handlers of the request table (information requests in
// ntp_request_info.cpp, configuration requests in ntp_request_config.cpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "private_requests.h"
#include "quor/private_message.h"
#include "quor/sockaddr.h"

struct interface;
struct clock_bug;

// A request that passed the header, size and authentication checks.
struct priv_request {
    priv_header header{};
    std::span<const uint8_t> pkt; // the whole request
    unsigned nitems = 0;
    unsigned itemsize = 0;

    // Item i's octets: empty beyond the item count or the request.
    std::span<const uint8_t> item(unsigned i) const;
    // Item i as a record; missing octets read as zero.
    template <typename Item> Item item_as(unsigned i) const { return priv_decode<Item>(item(i)); }
};

using req_handler = void (*)(sockaddr_u* srcadr, interface* inter, const priv_request& req);

// ---- module state ----

struct request_state {
    uint32_t info_auth_keyid = 0;    // the request key; 0: none
    uint8_t reqver = 0;              // version of the last accepted request
    int client_v6_capable = 0;       // the request being handled uses the current item forms
    unsigned long next_drop_log = 0; // current_time before which no drop is logged

    // The response under way.
    std::array<uint8_t, RESP_MAX_LEN> rpkt{};    // header and data area
    std::array<uint8_t, RESP_DATA_SIZE> exbuf{}; // the one item that did not fit
    sockaddr_u toaddr{};
    interface* frominter = nullptr;
    priv_header rhdr{}; // implementation and request code of the response
    unsigned seqno = 0;
    unsigned nitems = 0;
    std::size_t itemsize = 0;
    std::size_t databytes = 0;
    bool usingexbuf = false;
};
extern request_state request_module;

inline uint8_t& reqver = request_module.reqver;
inline int& client_v6_capable = request_module.client_v6_capable;

// The item form the request being handled asked for.
inline priv_form reply_form() {
    return client_v6_capable ? priv_form::current : priv_form::old_form;
}

// ---- responses ----

// The header alone: errcode, or 0 to acknowledge a change.
void req_ack(sockaddr_u* srcadr, interface* inter, const priv_request& req, uint8_t errcode);
// Starts a response of items of itemsize octets; returns the first slot.
std::span<uint8_t> prepare_pkt(sockaddr_u* srcadr, interface* inter, const priv_request& req,
                               std::size_t itemsize);
// After a slot is filled: the next slot, or an empty span when the response
// is full (128 packets).
std::span<uint8_t> more_pkt();
// Ends the response; one without any item answers "no data".
void flush_pkt();

// The request's endpoint is going away (an interface rescan): later packets
// of the response leave from the wildcard endpoint of the family.
void request_endpoint_gone(const interface* ep);

// Encodes an item into a slot in the form the request asked for.
template <typename Item> void put_item(std::span<uint8_t> slot, const Item& item) {
    priv_encode(item, reply_form(), slot);
}

// An item's address: IPv6 when the request uses the current form and the
// item says so, else IPv4.
inline sockaddr_u item_address(bool is_ipv6, uint32_t addr4, const ipv6_octets& addr6,
                               uint16_t port) {
    return priv_item_address(is_ipv6 && client_v6_capable, addr4, addr6, port);
}

// A clock's debugging record as its item: the counts cut to the item's
// arrays, the signed-values mask to the values there.
clock_bug_item clock_bug_item_of(uint32_t clockadr, const clock_bug& bug);

// ---- handlers: information requests ----

void list_peers(sockaddr_u*, interface*, const priv_request&);
void list_peers_sum(sockaddr_u*, interface*, const priv_request&);
void peer_info(sockaddr_u*, interface*, const priv_request&);
void peer_stats(sockaddr_u*, interface*, const priv_request&);
void sys_info(sockaddr_u*, interface*, const priv_request&);
void sys_stats(sockaddr_u*, interface*, const priv_request&);
void io_stats(sockaddr_u*, interface*, const priv_request&);
void mem_stats(sockaddr_u*, interface*, const priv_request&);
void loop_info(sockaddr_u*, interface*, const priv_request&);
void timer_stats(sockaddr_u*, interface*, const priv_request&);
void list_restrict(sockaddr_u*, interface*, const priv_request&);
void get_auth_info(sockaddr_u*, interface*, const priv_request&);
void req_get_traps(sockaddr_u*, interface*, const priv_request&);
void get_ctl_stats(sockaddr_u*, interface*, const priv_request&);
void get_kernel_info(sockaddr_u*, interface*, const priv_request&);
void get_clock_info(sockaddr_u*, interface*, const priv_request&);
void get_clkbug_info(sockaddr_u*, interface*, const priv_request&);
void get_if_stats(sockaddr_u*, interface*, const priv_request&);
void do_if_reload(sockaddr_u*, interface*, const priv_request&);

// ---- handlers: configuration requests ----

void do_conf(sockaddr_u*, interface*, const priv_request&);
void do_unconf(sockaddr_u*, interface*, const priv_request&);
void set_sys_flag(sockaddr_u*, interface*, const priv_request&);
void clr_sys_flag(sockaddr_u*, interface*, const priv_request&);
void do_resaddflags(sockaddr_u*, interface*, const priv_request&);
void do_ressubflags(sockaddr_u*, interface*, const priv_request&);
void do_unrestrict(sockaddr_u*, interface*, const priv_request&);
void mon_getlist(sockaddr_u*, interface*, const priv_request&);
void reset_stats(sockaddr_u*, interface*, const priv_request&);
void reset_peer(sockaddr_u*, interface*, const priv_request&);
void do_key_reread(sockaddr_u*, interface*, const priv_request&);
void trust_key(sockaddr_u*, interface*, const priv_request&);
void untrust_key(sockaddr_u*, interface*, const priv_request&);
void req_set_trap(sockaddr_u*, interface*, const priv_request&);
void req_clr_trap(sockaddr_u*, interface*, const priv_request&);
void set_request_keyid(sockaddr_u*, interface*, const priv_request&);
void set_control_keyid(sockaddr_u*, interface*, const priv_request&);
void set_clock_fudge(sockaddr_u*, interface*, const priv_request&);
