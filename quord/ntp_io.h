// The daemon's network input and output: local endpoints, their sockets,
// the descriptor set read by the SIGIO handler, and the choice of the
// endpoint an association or a reply uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/select.h>

#include <span>
#include <vector>

#include "quor/fixed_point.h"
#include "quor/ntp_packet.h" // NTP_PORT
#include "quor/sockaddr.h"

struct peer;
struct recvbuf;
struct refclock_io;
struct isc_interface;

// Endpoint flag bits.
inline constexpr uint32_t EP_UP = 0x001;
inline constexpr uint32_t EP_PPP = 0x002;
inline constexpr uint32_t EP_LOOPBACK = 0x004;
inline constexpr uint32_t EP_BROADCAST = 0x008;
inline constexpr uint32_t EP_MULTICAST = 0x010;
inline constexpr uint32_t EP_BCASTOPEN = 0x020;
inline constexpr uint32_t EP_MCASTOPEN = 0x040;
inline constexpr uint32_t EP_WILDCARD = 0x080;
inline constexpr uint32_t EP_MCASTIF = 0x100;
inline constexpr uint32_t EP_PRIVACY = 0x200;
inline constexpr uint32_t EP_BCASTXMIT = 0x400;

inline constexpr size_t EP_NAME_LEN = 32;

// One local endpoint: a UDP socket bound to one local address.
struct interface {
    interface* link;        // next on ep_list
    interface* mclink;      // next on the multicast-capable list
    int fd;                 // socket bound to sin; -1 when none
    int bfd;                // socket bound to bcast; -1 when none
    int ifnum;              // endpoint number, never reused
    sockaddr_u sin;         // local address and port
    sockaddr_u mask;        // netmask
    sockaddr_u bcast;       // broadcast address with port
    char name[EP_NAME_LEN]; // interface name
    uint16_t family;
    uint16_t phase;      // scan phase in which it was last seen
    uint32_t flags;      // EP_* bits
    int last_ttl;        // multicast ttl last set on fd
    uint32_t addr_refid; // reference identifier of sin
    int num_mcast;       // groups joined on fd
    unsigned long starttime;
    unsigned long received;
    unsigned long sent;
    unsigned long notsent;
    uint32_t ifindex;
    int ignore_packets; // 1 = listen and drop
    peer* peers;        // associations using this endpoint
    unsigned peercnt;
};
using endpt = interface;

// Interface rule actions and match classes.
enum nic_rule_action { ACTION_LISTEN = 0, ACTION_IGNORE = 1, ACTION_DROP = 2 };
enum nic_rule_match {
    MATCH_ALL = 0,
    MATCH_IPV4 = 1,
    MATCH_IPV6 = 2,
    MATCH_WILDCARD = 3,
    MATCH_IFNAME = 4,
    MATCH_IFADDR = 5,
};

struct nic_rule {
    nic_rule* next;
    int action;
    int match_class;
    char* if_name;   // own copy, for MATCH_IFNAME
    sockaddr_u addr; // for MATCH_IFADDR
    int prefixlen;   // -1 = the whole address
};

// Change codes handed to an interface_update callback.
enum { IFS_EXISTS = 1, IFS_CREATED = 2, IFS_DELETED = 3 };
struct interface_info {
    endpt* ep;
    int action;
};
using interface_receiver_t = void (*)(void* data, interface_info* info);

// An extra descriptor with its own callback (the routing socket).
struct asyncio_reader {
    asyncio_reader* link;
    int fd;
    void (*receiver)(asyncio_reader*);
};

// Module state (endpoints).
extern endpt* ep_list;
extern int ninterfaces;
extern endpt* mc4_list;
extern endpt* mc6_list;
extern endpt* any_interface;
extern endpt* any6_interface;
extern endpt* wildipv4;
extern endpt* wildipv6;
extern endpt* loopback_interface;
extern uint16_t sys_interphase;
extern int sys_ifnum;
extern nic_rule* nic_rule_list;
extern int interface_interval;
extern int broadcast_client_enabled;

// Counters.
extern unsigned long handler_calls;
extern unsigned long handler_pkts;
extern unsigned long packets_received;
extern unsigned long packets_dropped;
extern unsigned long packets_ignored;
extern unsigned long packets_sent;
extern unsigned long packets_notsent;
extern unsigned long io_timereset;

// Descriptor set.
inline constexpr int QUOR_FD_SETSIZE = 1024;
extern int maxactivefd;
extern asyncio_reader* asyncio_reader_list;
extern refclock_io* refio;

// Input (ntp_io_input.cpp).
void init_io();
void maintain_activefds(int fd, int closing);
void add_fd_to_list(int fd, int type);
void close_and_delete_fd_from_list(int fd);
bool activefd_isset(int fd);
void activefds_clear();
asyncio_reader* new_asyncio_reader();
void delete_asyncio_reader(asyncio_reader* reader);
void add_asyncio_reader(asyncio_reader* reader, int type);
void remove_asyncio_reader(asyncio_reader* reader);
void quord_addremove_io_fd(int fd, int is_pipe, int remove);
void input_handler(lfp* cts);
// Sleep until input or the alarm arrives and take the signal
// (wait_for_signal): SIGIO, SIGALRM, or -1 when another signal came.
int io_handler();
// Reads up to want (at most 32) datagrams with one recvmmsg into queued
// buffers, growing the pool first within its limit; returns how many were
// read, or -1 with errno (EAGAIN when none waited). An empty datagram is
// a datagram: it is read and queued, and reception counts it too short.
// On a dropping endpoint, or with the pool at its limit, the datagrams
// are read and counted ignored or dropped. Each one's receive time is the
// kernel's arrival stamp when the socket has one and the clock in use is
// the kernel's (kernel_stamp_to_systime), else ts, the handler's reading.
// last_length, when given, gets the length of the last datagram read.
int read_network_batch(int fd, endpt* ep, const lfp& ts, unsigned want, int* last_length);
// One datagram as above; returns its length, or -1 with errno.
int read_network_packet(int fd, endpt* ep, const lfp& ts);
int read_refclock_packet(int fd, refclock_io* rio, const lfp& ts);
const char* fdbits(int count, const fd_set* set);
void io_clr_stats();
void kill_asyncio(int startfd);

// Endpoints and rules (ntp_io_endpoints.cpp, ntp_io_rules.cpp).
void io_open_sockets();
int create_sockets(unsigned short port);
int update_interfaces(unsigned short port, interface_receiver_t receiver, void* data);
void interface_update(interface_receiver_t receiver, void* data);
void interface_enumerate(interface_receiver_t receiver, void* data);
void add_nic_rule(int match_class, const char* if_name, int prefixlen, int action);
const char* action_text(int action);
int interface_action(const char* if_name, const sockaddr_u* if_addr, uint32_t if_flags);
int is_ip_address(const char* host, uint16_t af, sockaddr_u* addr);
bool addr_eqprefix(const sockaddr_u* a, const sockaddr_u* b, int prefixlen);
bool addr_samesubnet(const sockaddr_u* a, const sockaddr_u* a_mask, const sockaddr_u* b,
                     const sockaddr_u* b_mask);
bool is_wildcard_addr(const sockaddr_u* sap);
bool is_anycast(const sockaddr_u* sap, const char* name);
endpt* getinterface(const sockaddr_u* addr, uint32_t flags);
const char* localaddrtoa(const endpt* ep);
void print_interface(const endpt* ep, const char* pfx, const char* sfx);
endpt* new_interface(const endpt* interf);
void init_interface(endpt* ep);
void add_interface(endpt* ep);
void remove_interface(endpt* ep);
void delete_interface(endpt* ep);
void log_listen_address(const endpt* ep);
void convert_isc_if(const isc_interface* isc_if, endpt* itf, unsigned short port);
endpt* create_interface(unsigned short port, const endpt* protot);
void create_wildcards(unsigned short port);
void add_addr_to_list(const sockaddr_u* addr, endpt* ep);
void delete_addr_from_list(const sockaddr_u* addr);
void delete_interface_from_list(endpt* ep);
endpt* find_addr_in_list(const sockaddr_u* addr);
endpt* find_flagged_addr_in_list(const sockaddr_u* addr, uint32_t flags);
// Every endpoint that the address list holds for addr with all of flags.
std::vector<endpt*> flagged_endpoints_for_addr(const sockaddr_u* addr, uint32_t flags);
void init_nic_rules(); // forget every rule (tests)
void init_endpoints(); // forget every endpoint without closing (tests)

// Sockets, sending, groups (ntp_io_sockets.cpp, ntp_io_groups.cpp).
int open_socket(const sockaddr_u* addr, int bcast, int turn_off_reuse, endpt* interf);
// Ask the kernel to stamp each datagram's arrival (read back by
// read_network_packet); false, after logging, where it cannot.
bool enable_arrival_stamps(int fd, const sockaddr_u* addr);
void sendpkt(const sockaddr_u* dest, endpt* ep, int ttl, const void* pkt, int len);
void set_reuseaddr(int flag);
void enable_broadcast(endpt* iface, const sockaddr_u* baddr);
int socket_broadcast_enable(endpt* iface, int fd, const sockaddr_u* maddr);
void enable_multicast_if(endpt* iface, const sockaddr_u* maddr);
int socket_multicast_enable(endpt* iface, const sockaddr_u* maddr);
int socket_multicast_disable(endpt* iface, const sockaddr_u* maddr);
bool addr_ismulticast(const sockaddr_u* maddr);
void io_setbclient();
void io_unsetbclient();
void io_multicast_add(const sockaddr_u* addr);
void io_multicast_del(const sockaddr_u* addr);

// Endpoint choice (ntp_io_choice.cpp).
endpt* select_peerinterface(peer* p, const sockaddr_u* srcadr, endpt* dstadr, uint8_t cast_flags);
endpt* findinterface(const sockaddr_u* addr);
endpt* findbcastinter(const sockaddr_u* addr);
endpt* findlocalinterface(const sockaddr_u* addr, uint32_t flags, int bcast);
endpt* findclosestinterface(const sockaddr_u* addr, uint32_t flags);

// Reference clocks (ntp_io_refclock.cpp).
int io_addclock(refclock_io* rio);
void io_closeclock(refclock_io* rio);
int init_clock_sig(refclock_io* rio);
// The input handler found the clock's input at its end (error 0) or
// failing for good (its errno): its input_ended slot, when it has one, is
// called by serve_ended_clocks, which the main loop runs after the queued
// buffers; io_closeclock forgets a clock not yet told.
void note_clock_input_ended(refclock_io* rio, int error);
void serve_ended_clocks();

// Routing socket (ntp_io_routing.cpp).
void init_async_notifications();
void process_routing_msgs(asyncio_reader* reader);
// Does a buffer of routing notices hold a change that needs a rescan?
bool routing_buffer_wants_rescan(std::span<const uint8_t> buf);
