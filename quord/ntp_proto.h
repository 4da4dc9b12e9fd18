// Reception of packets (receive, findpeer), the protocol counters, and the
// protocol entry points that reception calls. The packet itself is
// quor/ntp_packet.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ntp_peer.h"
#include "ntp_proto_select.h"
#include "ntp_proto_settings.h"
#include "quor/authkeys.h"
#include "quor/fixed_point.h"
#include "quor/ntp_packet.h"
#include "quor/sockaddr.h"

struct recvbuf;
struct interface;

// The origin time stamp of a received datagram (zero when it is short).
lfp packet_org(const recvbuf* rbufp);

// Association actions of the table AM.
inline constexpr int AM_ERR = -1;
inline constexpr int AM_NOMATCH = 0;
inline constexpr int AM_PROCPKT = 1;
inline constexpr int AM_FXMIT = 3;
inline constexpr int AM_MANYCAST = 4;
inline constexpr int AM_NEWPASS = 5;
inline constexpr int AM_NEWBCL = 6;
inline constexpr int AM_MODES = 7;
// Row: the association's hmode (0 = no association); column: packet mode.
inline constexpr int AM[AM_MODES][AM_MODES] = {
    {AM_ERR, AM_NEWPASS, AM_NOMATCH, AM_FXMIT, AM_MANYCAST, AM_NEWBCL, AM_NOMATCH},
    {AM_ERR, AM_PROCPKT, AM_PROCPKT, AM_NOMATCH, AM_NOMATCH, AM_NOMATCH, AM_NOMATCH},
    {AM_ERR, AM_PROCPKT, AM_ERR, AM_NOMATCH, AM_NOMATCH, AM_NOMATCH, AM_NOMATCH},
    {AM_ERR, AM_NOMATCH, AM_NOMATCH, AM_NOMATCH, AM_PROCPKT, AM_NOMATCH, AM_NOMATCH},
    {AM_ERR, AM_NOMATCH, AM_NOMATCH, AM_NOMATCH, AM_NOMATCH, AM_NOMATCH, AM_NOMATCH},
    {AM_ERR, AM_NOMATCH, AM_NOMATCH, AM_NOMATCH, AM_NOMATCH, AM_NOMATCH, AM_NOMATCH},
    {AM_ERR, AM_NOMATCH, AM_NOMATCH, AM_NOMATCH, AM_NOMATCH, AM_PROCPKT, AM_NOMATCH},
};

// Packet test bits set by reception in an association's flash.
inline constexpr uint32_t PKT_TEST_DUP = 0x0001;
inline constexpr uint32_t PKT_TEST_BOGUS = 0x0002;
inline constexpr uint32_t PKT_TEST_UNSYNC = 0x0004;
inline constexpr uint32_t PKT_TEST_AUTH = 0x0010;
inline constexpr uint32_t PKT_TEST_STRATUM = 0x0020;
inline constexpr uint32_t PKT_TEST_HEADER = 0x0040;
inline constexpr uint32_t PKT_TEST_AUTOKEY = 0x0080;
inline constexpr uint32_t PKT_TEST_CRYPTO = 0x0100;
inline constexpr uint32_t PKT_TEST_MASK = 0x01ff;

// Protocol counters.
extern unsigned long sys_received;
extern unsigned long sys_newversion;
extern unsigned long sys_oldversion;
extern unsigned long sys_badlength;
extern unsigned long sys_restricted;
extern unsigned long sys_limitrejected;
extern unsigned long sys_declined;
extern unsigned long sys_badauth;
extern unsigned long sys_kodsent;
extern unsigned long sys_processed;
// Zeroes the counters kept by reception (tests; proto_clr_stats also
// resets them).
void init_receive_counters();

void receive(recvbuf* rbufp);
peer* findpeer(recvbuf* rbufp, int pkt_mode, int* action);
void fast_xmit(recvbuf* rbufp, int xmode, keyid_t xkeyid, int flags);
// How replies leave (sendpkt; tests catch them here).
using pkt_sender = void (*)(const sockaddr_u* dest, interface* ep, int ttl, const void* pkt,
                            int len);
extern pkt_sender proto_sendpkt;

// ---- Entry points of the rest of the protocol that reception and the
// association code call (packet processing, transmission, system state and
// settings), each defined in the file named beside it.

// Packet processing (ntp_proto_process.cpp).
void process_packet(peer* p, pkt* pkt, unsigned int len);

// Transmission and poll control (ntp_proto_xmit.cpp, ntp_proto_poll.cpp).
void peer_clear(peer* p, const char* ident);
// Frees what Autokey hung from the association (key list, values, names,
// the pending field).
void release_autokey(peer* p);
void poll_update(peer* p, uint8_t mpoll);
extern int peer_quorset;     // servers still expected in set-and-quit mode
extern double sys_authdelay; // time spent on a MAC and its send, seconds

// Protocol settings and the group test are in ntp_proto_settings.h.
