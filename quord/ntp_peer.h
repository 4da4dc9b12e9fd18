// Associations: the daemon's state for each remote time source or client
// relation, their storage (a free list refilled in blocks, the list of all
// associations, hashes by remote address and by association ID), creation,
// removal, lookup and preemption scoring.
#pragma once

#include <cstdint>

#include "autokey.h"
#include "quor/authkeys.h"
#include "quor/fixed_point.h"
#include "quor/ntp_packet.h"
#include "quor/sockaddr.h"

struct interface;
struct recvbuf;
struct refclock_state;
struct addrinfo;

using associd_t = uint16_t;

// Association flags (assoc_flags).
inline constexpr uint32_t FLAG_CONFIG = 0x0001;    // configured: never removed by timeout
inline constexpr uint32_t FLAG_PREEMPT = 0x0002;   // preemptible
inline constexpr uint32_t FLAG_AUTHENTIC = 0x0004; // last packet authenticated
inline constexpr uint32_t FLAG_REFCLOCK = 0x0008;  // reference clock
inline constexpr uint32_t FLAG_BC_VOL = 0x0010;    // broadcast client calibration volley
inline constexpr uint32_t FLAG_PREFER = 0x0020;
inline constexpr uint32_t FLAG_BURST = 0x0040;
inline constexpr uint32_t FLAG_PPS = 0x0080;
inline constexpr uint32_t FLAG_IBURST = 0x0100;
inline constexpr uint32_t FLAG_NOSELECT = 0x0200;
inline constexpr uint32_t FLAG_TRUE = 0x0400;
inline constexpr uint32_t FLAG_SKEY = 0x0800;   // Autokey association
inline constexpr uint32_t FLAG_XLEAVE = 0x1000; // interleaved mode
inline constexpr uint32_t FLAG_XB = 0x2000;     // interleaved broadcast started
inline constexpr uint32_t FLAG_XBOGUS = 0x4000; // bogus interleaved packet seen
inline constexpr uint32_t FLAG_ASSOC = 0x8000;  // Autokey values to be pushed

// Cast flags (cast_flags).
inline constexpr uint8_t MDF_UCAST = 0x01; // unicast
inline constexpr uint8_t MDF_MCAST = 0x02; // multicast broadcast server
inline constexpr uint8_t MDF_BCAST = 0x04; // broadcast server
inline constexpr uint8_t MDF_POOL = 0x08;  // pool solicitor
inline constexpr uint8_t MDF_ACAST = 0x10; // manycast client solicitor
inline constexpr uint8_t MDF_BCLNT = 0x20; // broadcast client
inline constexpr uint8_t MDF_UCLNT = 0x40; // unicast client spun off a solicitor
inline constexpr uint8_t MDF_TXONLY_MASK = MDF_BCAST | MDF_MCAST | MDF_ACAST | MDF_POOL;

// Association modes (hmode) are the packet modes of quor/ntp_packet.h.

// Poll exponent defaults (the range is quor/ntp_packet.h's).
inline constexpr uint8_t NTP_MINDPOLL = 6;
inline constexpr uint8_t NTP_MAXDPOLL = 10;

inline constexpr int NTP_SHIFT = 8; // clock filter stages

inline constexpr int NTP_HASH_SIZE = 128;
inline constexpr int NTP_HASH_MASK = 0x7f;
inline constexpr int INIT_PEER_ALLOC = 8; // static records
inline constexpr int INC_PEER_ALLOC = 4;  // records per later block

// Selection status values read by the scoring.
inline constexpr uint8_t CTL_PST_SEL_SYNCCAND = 3; // sel_outlyer and better
inline constexpr uint8_t CTL_PST_SEL_EXCESS = 5;   // sel_backup

// Peer test bits of flash read by the scoring.
inline constexpr uint32_t PEER_TEST_STRATUM = 0x0200;
inline constexpr uint32_t PEER_TEST_DIST = 0x0400;
inline constexpr uint32_t PEER_TEST_LOOP = 0x0800;
inline constexpr uint32_t PEER_TEST_UNREACH = 0x1000;

// The part of an association that starts from zero whenever the
// association restarts (peer_clear).
struct peer_transient {
    // Autokey state.
    uint32_t lastreq;      // last request code
    associd_t assoc;       // peer association ID
    uint32_t crypto;       // Autokey state flags
    EVP_PKEY* pkey;        // server public key (owned)
    const EVP_MD* digest;  // its message digest
    char* subject;         // certificate subject
    char* issuer;          // certificate issuer
    cert_entry* xinfo;     // certificate trail: the last one installed (in cinfo)
    keyid_t pkeyid;        // last session key identifier
    keyid_t hcookie;       // host cookie
    keyid_t pcookie;       // peer cookie
    key_info* ident_pkey;  // identity parameters (in pkinfo)
    BIGNUM* iffval;        // identity challenge (owned)
    const BIGNUM* grpkey;  // group key (of a cinfo entry)
    autokey_value cookval; // received cookie
    autokey_value recval;  // received autokey values
    uint8_t* cmmd;         // pending request field, its length in its first word (Autokey's)
    uint32_t refresh;      // Autokey refresh time
    keyid_t* keylist;
    int keynumber;
    int keyno;
    autokey_value encrypt; // signed cookie sent
    autokey_value sndval;  // autokey values sent

    uint8_t candidate;
    uint8_t new_status;
    uint8_t reach;
    uint32_t flash;
    uint32_t epoch;
    int burst_left;
    int retry;
    int flip;
    int filter_nextpt;
    double filtdelay[NTP_SHIFT];
    double filtoffset[NTP_SHIFT];
    double filtdisp[NTP_SHIFT];
    uint32_t filter_epoch[NTP_SHIFT];
    uint8_t filter_order[NTP_SHIFT];
    lfp rec;
    lfp xmt;
    lfp dst;
    lfp aorg;
    lfp borg;
    double offset;
    double delay;
    double jitter;
    double dispersion;
    double xleave;
    double bias;
    double in;
    double out;
};

struct peer : peer_transient {
    peer* next;          // next in peer_list, or next free record
    peer* addr_next;     // next in the same peer_hash chain
    peer* assoc_next;    // next in the same assoc_hash chain
    peer* endpoint_next; // next association bound to the same endpoint
    sockaddr_u srcadr;
    char* srchost;        // owned
    addrinfo* pool_addrs; // owned; freed with freeaddrinfo
    addrinfo* pool_next_addr;
    interface* dstadr;
    associd_t associd;
    uint8_t version;
    uint8_t hmode;
    uint8_t hpoll;
    uint8_t minpoll;
    uint8_t maxpoll;
    uint32_t assoc_flags;
    uint8_t cast_flags;
    uint8_t last_event;
    uint8_t num_events;
    uint32_t ttl;
    char* ident; // owned
    refclock_state* procptr;
    uint8_t clock_type;
    uint8_t clock_unit;
    uint8_t sstclktype; // clock-source code a driver may set
    uint8_t leap;
    uint8_t pmode;
    uint8_t stratum;
    uint8_t ppoll;
    int8_t precision;
    double rootdelay;
    double rootdisp;
    uint32_t refid;
    lfp reftime;
    keyid_t keyid;

    uint32_t update;

    int unreach;
    int headway;
    uint32_t outdate;
    uint32_t nextdate;
    uint32_t timereset;
    uint32_t timerec;
    uint32_t timereach;
    uint32_t sent;
    uint32_t received;
    uint32_t processed;
    uint32_t badauth;
    uint32_t bogusorg;
    uint32_t oldpkt;
    uint32_t seldisp;
    uint32_t selbroken;
};

// Storage and counters.
extern peer* peer_list;
extern peer* peer_hash[NTP_HASH_SIZE];
extern int peer_hash_count[NTP_HASH_SIZE];
extern peer* assoc_hash[NTP_HASH_SIZE];
extern int assoc_hash_count[NTP_HASH_SIZE];
extern peer* peer_free;
extern int peer_free_count;
extern int total_peer_structs;
extern associd_t current_association_ID;
extern int peer_associations;
extern int peer_preempt;
extern unsigned long peer_demobilizations;
extern unsigned long peer_allocations;
extern unsigned long findpeer_calls;
extern unsigned long assocpeer_calls;
extern unsigned long peer_timereset;

void init_peer();
void getmorepeermem();
peer* newpeer(const sockaddr_u* srcadr, const char* hostname, interface* dstadr, uint8_t hmode,
              uint8_t version, uint8_t minpoll, uint8_t maxpoll, uint32_t flags, uint8_t cast_flags,
              uint32_t ttl, keyid_t key, const char* group);
peer* peer_config(const sockaddr_u* srcadr, const char* hostname, interface* dstadr, uint8_t hmode,
                  uint8_t version, uint8_t minpoll, uint8_t maxpoll, uint32_t flags, uint32_t ttl,
                  keyid_t key, const char* group);
void unpeer(peer* p);
void free_peer(peer* p, int unlink_peer);
peer* findexistingpeer(const sockaddr_u* addr, const char* hostname, peer* start, int mode,
                       uint8_t cast_flags);
peer* findpeerbyassoc(associd_t assoc);
peer* findmanycastpeer(const recvbuf* rbufp);
void set_peerdstadr(peer* p, interface* dstadr);
void peer_refresh_interface(peer* p);
void refresh_all_peerinterfaces();
// The association's score (0 to 6); *is_lowest tells whether it scores
// lowest among the preemptible associations. The two are kept apart so that
// an association scoring 0 can still be preempted.
int score_all(peer* p, bool* is_lowest);
void clear_all();
void peer_clr_stats();
void peer_reset(peer* p);
void peer_all_reset();
