// Inside the control server: the reply being built (shared by the request
// handlers and the trap messages), the item encoders, the request item
// parser and the handlers of each opcode. The server's own units include
// it; the rest of the daemon uses control_server.h.
#pragma once

#include <sys/utsname.h>

#include <cstddef>
#include <cstdint>

#include "control_server.h"
#include "quor/authkeys.h"
#include "quor/control_message.h"
#include "quor/fixed_point.h"
#include "quor/sockaddr.h"

struct recvbuf;
struct interface;
struct peer;
struct clock_stat;

// ---- the reply being built ----

// One message under construction and where it goes. A request's reply
// and a trap message each have their own, so a trap message that an
// event builds while a reply is in progress leaves the reply untouched.
struct ctl_reply {
    uint8_t rpkt[CTL_MAX_MSG_LEN]{};
    uint8_t res_opcode = 0;
    uint16_t res_associd = 0;
    uint16_t res_sequence = 0;
    uint16_t res_status = 0;
    uint8_t res_version = 0;
    uint16_t res_frags = 1;        // number of the fragment being filled
    uint32_t res_offset = 0;       // data octets sent in earlier fragments
    bool res_async = false;        // a trap message: goes to every trap receiver
    bool res_authenticate = false; // replies carry a MAC
    bool res_authokay = false;     // the request's MAC verified under a trusted key
    keyid_t res_keyid = 0;         // 0 after a failed MAC check
    const sockaddr_u* rmt_addr = nullptr;
    interface* lcl_inter = nullptr;
    std::size_t datalen = 0;     // octets in the data area
    std::size_t datalinelen = 0; // characters on the current text line
    bool datanotbinflag = false; // the reply holds text items
};

// The reply every encoder writes into.
ctl_reply& ctl_cur();

// Makes r the reply being built for as long as the scope lasts.
class ctl_reply_scope {
  public:
    explicit ctl_reply_scope(ctl_reply& r);
    ~ctl_reply_scope();
    ctl_reply_scope(const ctl_reply_scope&) = delete;
    ctl_reply_scope& operator=(const ctl_reply_scope&) = delete;

  private:
    ctl_reply* saved_;
};

void ctl_error(uint8_t errcode);
// The reply's status: the association the request names (in *pp) or, for
// association ID 0, the system (*pp none). False after error 4 for an
// unknown association.
bool ctl_status_of_request(peer** pp);
void ctl_flushpkt(uint8_t more);
void ctl_putdata(const char* dp, std::size_t dlen, bool bin);

// ---- item encoders (one "tag=value" item each) ----

inline constexpr const char* ctl_def_dbl_fmt = "%.3f";
inline constexpr const char* ctl_def_dbl6_fmt = "%.6f";
inline constexpr const char* ctl_def_sfp_fmt = "%g";

void ctl_putstr(const char* tag, const char* data, std::size_t len);
void ctl_putunqstr(const char* tag, const char* data, std::size_t len);
void ctl_putdblf(const char* tag, const char* fmt, double d);
void ctl_putuint(const char* tag, unsigned long uval);
void ctl_putint(const char* tag, long ival);
void ctl_puthex(const char* tag, unsigned long uval);
void ctl_putts(const char* tag, const lfp* ts);
void ctl_putfs(const char* tag, uint32_t uval);
void ctl_putadr(const char* tag, uint32_t addr32, const sockaddr_u* addr);
void ctl_putrefid(const char* tag, uint32_t refid);
void ctl_putarray(const char* tag, const double* arr, int start);

// ---- the request ----

// The request being handled; handlers read its items through ctl_getitem.
struct ctl_request {
    recvbuf* rbufp = nullptr;
    const uint8_t* reqpt = nullptr; // not yet parsed
    const uint8_t* reqend = nullptr;
};
ctl_request& ctl_req();

// The next item's row in var_list (or the list's end row when it names no
// row, the position left for another list), its value text in *data; null
// when the items are used up or a value was too long (error 2 sent).
const ctl_var* ctl_getitem(const ctl_var* var_list, char** data);

// Fixed variable tables.
extern const ctl_var sys_var[];
extern const ctl_var peer_var[];
extern const ctl_var clock_var[];

// Module state back to its start (init_control calls each).
void init_control_vars();
void init_control_traps();
void init_control_mru();

// The host's names, filled at start-up.
extern struct utsname utsnamebuf;

// ---- handlers, by opcode ----

void read_status(recvbuf* rbufp, int restrict_mask);
void read_variables(recvbuf* rbufp, int restrict_mask);
void write_variables(recvbuf* rbufp, int restrict_mask);
void read_clockstatus(recvbuf* rbufp, int restrict_mask);
void write_clockstatus(recvbuf* rbufp, int restrict_mask);
void set_trap(recvbuf* rbufp, int restrict_mask);
void unset_trap(recvbuf* rbufp, int restrict_mask);
void read_mru_list(recvbuf* rbufp, int restrict_mask);
void read_ordlist(recvbuf* rbufp, int restrict_mask);
void req_nonce(recvbuf* rbufp, int restrict_mask);

// Variable encoders shared with the trap messages.
void ctl_putsys(int varid);
void ctl_putpeer(int id, peer* p);
void ctl_putclock(int id, const clock_stat* pcs, bool mustput);
// A trap message's variables: an association event's association (and for
// a clock event its clock), else the system's.
void ctl_put_trap_vars(peer* p, int err);

// ---- nonces ----

uint32_t derive_nonce(const sockaddr_u* addr, uint32_t ts_i, uint32_t ts_f);
void generate_nonce(const recvbuf* rbufp, char* nonce, std::size_t nonce_octets);
bool validate_nonce(const char* pnonce, const recvbuf* rbufp);
