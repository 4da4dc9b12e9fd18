// quorset: sets the local clock once from the NTP servers named on its
// command line. It sends each server a few requests paced by a 0.2-second
// alarm, keeps one sample per request in a small per-server filter, selects
// the best server and steps or slews the clock by its offset.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <vector>

#include "quor/authkeys.h"
#include "quor/fixed_point.h"
#include "quor/sockaddr.h"

struct recvbuf;

namespace quorset {

inline constexpr int NTP_SHIFT = 8;            // filter slots per server
inline constexpr int NTPDATE_MAXLIST = 5;      // candidates of the selection
inline constexpr int MAX_MCAST_MEMBERS = 8;    // members adopted per multicast server
inline constexpr int TIMER_HZ_TICKS = 5;       // alarm ticks per second
inline constexpr int MINTIMEOUT = 5;           // shortest reply time-out, ticks (1 s)
inline constexpr std::size_t SCRAP_SIZE = 100; // datagrams dropped unread land here

// 16.16 constants of the filter and the selection.
inline constexpr uint32_t NTP_MAXDISPERSE = 64u << 16; // 64 s
inline constexpr int32_t NTP_MAXWGT = 8 << 16;         // 8 s: the largest delay
inline constexpr int32_t NTP_MINDIST = 1311;           // ~0.02 s: the smallest delay
inline constexpr int32_t NTP_DELAY_PAD = 1679;         // ~0.0256 s added to each delay
inline constexpr int32_t NTP_CLUSTER = 1679;           // clustering threshold
inline constexpr int32_t CLOCK_ADJ = 1 << 15;          // 0.5 s: step at or beyond
inline constexpr uint32_t NTP_MAXAGE = 86400;          // s: the oldest reference time

struct server_rec {
    sockaddr_u addr{};   // the port is that of the service "ntp"
    uint8_t leap = 0;    // of the last accepted reply
    uint8_t stratum = 0; // its stratum, 0 stored as 16
    int8_t precision = 0;
    uint8_t trust = 0; // a bit per accepted reply, newest in bit 0: 1 = not authentic
    ufp rootdelay = 0;
    ufp rootdisp = 0;
    uint32_t refid = 0; // as on the wire (four octets in order)
    lfp reftime{};
    unsigned long event_time = 0;  // next request due, alarm ticks; 0 = none
    uint16_t xmtcnt = 0;           // requests sent
    uint16_t filter_nextpt = 0;    // samples stored, also the next slot
    sfp filter_delay[NTP_SHIFT]{}; // 0 marks a missing sample
    lfp filter_offset[NTP_SHIFT]{};
    sfp filter_soffset[NTP_SHIFT]{}; // the offsets as 16.16, saturated
    ufp filter_error[NTP_SHIFT]{};
    lfp org{}; // transmit time stamp of the last accepted reply
    lfp xmt{}; // transmit time stamp of the last request
    // Filter results.
    sfp delay = 0;
    ufp dispersion = 0;
    lfp offset{};
    sfp soffset = 0;
    // Of a multicast server: the members adopted from its answers.
    int members = 0;
};

// Settings from the command line.
struct quorset_settings {
    int ai_fam_templ = AF_UNSPEC; // family of name lookups and sockets
    int sys_authenticate = 0;
    keyid_t sys_authkey = 0;
    uint32_t sys_authdelay = 0; // fraction of a second added to authenticated requests
    int always_step = 0;
    int never_step = 0;
    const char* key_file = "/etc/ntp.keys";
    int sys_version = 4; // NTP version of the requests
    int sys_samples = 4; // requests per server
    int simple_query = 0;
    int sys_timeout = 2 * TIMER_HZ_TICKS; // reply time-out, alarm ticks
    int unpriv_port = 0;
    int verbose = 0;
};

// The run: servers, sockets and the alarm.
struct quorset_run {
    std::vector<std::unique_ptr<server_rec>> sys_servers;
    int sys_numservers = 0;
    int complete_servers = 0;
    int initializing = 1; // replies read while set are dropped
    int fd[2] = {-1, -1};
    int fd_family[2] = {AF_UNSPEC, AF_UNSPEC};
    pollfd fdmask[2] = {};
    int nbsock = 0;
    timer_t quorset_timerid{};
    bool timer_made = false;
    int timeout = 60; // seconds the main loop waits for input
};

extern quorset_settings opts;
extern quorset_run run;
// Alarm ticks not yet handled: the SIGALRM handler only counts here.
extern volatile sig_atomic_t alarm_flag;

// Puts settings and run state back to their start (the tests' fresh start).
void init_quorset();

// Where requests go: sendpkt unless a test installed another.
using packet_sender_fn = void (*)(const sockaddr_u* dest, std::span<const uint8_t> pkt);
extern packet_sender_fn packet_sender;

// Start-up and the loop (quorset_main.cpp).
int quorsetmain(int argc, char** argv);
// Options: the number of usage errors; operands start at *first_operand.
int parse_options(int argc, char** argv, int* first_operand);
// Runs the loop until every server is complete.
void run_loop();

// Sockets (quorset_io.cpp).
void init_io();
void input_handler();
void sendpkt(const sockaddr_u* dest, std::span<const uint8_t> pkt);

// The alarm (quorset_alarm.cpp). init_alarm: false when there is none.
bool init_alarm();
void alarming(int sig);
void timer();

// Servers (quorset_servers.cpp).
void addserver(const char* name);
bool is_reachable(const sockaddr_u* addr);
// The record of a reply's source, or none. org is the reply's origin time
// stamp: a multicast server adopts an unknown source only when it answers
// that server's last request.
server_rec* findserver(const sockaddr_u* addr, lfp org);
// Appends a record for addr and returns it; it is due at tick n for the
// n-th server.
server_rec* add_server_record(const sockaddr_u* addr);

// Requests and replies (quorset_exchange.cpp).
void transmit(server_rec& server);
void receive(recvbuf* rbufp);
void server_data(server_rec& server, sfp delay, lfp offset, ufp error);
// Marks a server as needing no more requests.
void complete_server(server_rec& server);

// Filtering, selection and adjustment (quorset_select.cpp, quorset_adjust.cpp).
void clock_filter(server_rec& server);
server_rec* clock_select();
int clock_adjust();
int l_adj_systime(lfp offset);
int l_step_systime(lfp offset);

// Output (quorset_print.cpp).
void printserver(const server_rec& server, FILE* fp);

// 16.16 helpers shared by the reply and the selection arithmetic.
// An lfp interval as 16.16, saturated at +-32768 s.
sfp lfp_to_sfp_saturated(lfp v);
// 2^precision seconds as 16.16 (65536 shifted by the precision), bounded.
int64_t precision_to_sfp(int precision);

} // namespace quorset
