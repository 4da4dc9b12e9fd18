// quorctl: the operator's client of the daemon's private (mode 7)
// requests. It reads commands from its command line or a prompt, sends
// each request to one host at a time over a connected UDP socket, gathers
// the packets of the answer into one item array and prints the items.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "quor/authkeys.h"
#include "quor/fixed_point.h"
#include "quor/private_message.h"
#include "quor/sockaddr.h"

namespace quorctl {

// ---- program-wide state (start-up and options) ----

inline constexpr std::size_t MAXCMDS = 100;
inline constexpr std::size_t MAXHOSTS = 200;

struct program_state {
    std::vector<std::string> ccmds;  // commands from the options, in order
    std::vector<std::string> chosts; // hosts from the operands
    int interactive = 0;             // prompt; SIGINT abandons the running command
    int showhostnames = 1;           // names rather than numbers
    int ai_fam_default = AF_UNSPEC;  // IPv4 when IPv6 is unusable
    int ai_fam_templ = AF_UNSPEC;    // family of the next host lookup
    lfp delay_time{0, 85899346};     // 0.02 s added to request time stamps
};
extern program_state prog;

void init_program();
// Start-up up to the first host: options, command and host lists, the
// interactive rule and the SIGINT handler.
void quorctl_setup(int argc, char** argv);
int quorctlmain(int argc, char** argv);

// ---- transport (mode-7 client) ----

// The datagram path to the open host: a connected UDP socket in the
// program, a scripted daemon in tests.
class datagram_channel {
  public:
    virtual ~datagram_channel() = default;
    // 0 when sent, -1 with errno.
    virtual int send(std::span<const std::uint8_t> msg) = 0;
    // Waits at most `timeout` (null: not at all) for a datagram: 1 ready,
    // 0 time-out, -1 failed with errno (EINTR when a signal came).
    virtual int wait(const timeval* timeout) = 0;
    // One datagram into buf (a longer one is cut): its length, or -1.
    virtual long recv(std::span<std::uint8_t> buf) = 0;
};

inline constexpr std::size_t PKTDATA_START = 8128;
inline constexpr std::size_t PKTDATA_STEP = 4064;
// A real answer (128 packets of at most 500 octets, items padded to at most
// four times their size) stays far below this; a hostile one stops here.
inline constexpr std::size_t PKTDATA_MAX = 1024 * 1024;

inline constexpr int REQ_LEN_FULL = 192;
inline constexpr int REQ_LEN_MID = 160;
inline constexpr int REQ_LEN_SMALL = 48;

struct transport_state {
    int havehost = 0;
    std::unique_ptr<datagram_channel> channel;
    std::string currenthost;  // display name, at most 255 characters
    std::uint16_t s_port = 0; // the host's port, network order
    int impl_ver = 3;
    int req_pkt_size = REQ_LEN_FULL;
    timeval tvout{5, 0};  // first packet of an answer
    timeval tvsout{2, 0}; // each further packet
    keyid_t info_auth_keyid = 0;
    int keyid_entered = 0;
    int info_auth_keytype = 0; // digest NID; MD5 after init_transport
    std::size_t info_auth_hashlen = 16;
    std::vector<std::uint8_t> pktdata; // the answer's items; pktdata.size() is pktdatasize
};
extern transport_state xport;

// Result codes of a transaction besides the server's error codes 1 to 15
// (INFO_* of quor/private_message.h).
inline constexpr int ERR_INCOMPLETE = 16;
inline constexpr int ERR_TIMEOUT = 17;
inline constexpr int ERR_LOCAL = -1;
inline constexpr int ERR_INTERRUPTED = -2; // SIGINT during the transaction
inline constexpr int ERR_NOFIT = -3;       // items too long for the request size: not sent

// The items of an answer: count items of size octets each, back to back in
// pktdata, valid until the next request.
struct reply {
    int count = 0;
    int size = 0;      // the items' stride: the daemon's size, padded to the one asked for
    int sent_size = 0; // the size the daemon sent
    std::span<const std::uint8_t> items;
    std::span<const std::uint8_t> item(int i) const {
        return items.subspan(std::size_t(i) * std::size_t(size), std::size_t(size));
    }
};

// Gathers the packets of one answer into pktdata: every test of a packet
// comes before anything of it is copied.
class response_assembly {
  public:
    static constexpr int DROPPED = -3; // a packet that fails a test
    static constexpr int TAKEN = -4;   // its items are in; more to come

    response_assembly(int implcode, int reqcode, int esize)
        : implcode_(implcode), reqcode_(reqcode), esize_(esize) {}
    // One received datagram: DROPPED, TAKEN, 0 when the answer is whole, or
    // the server's error code.
    int accept(std::span<const std::uint8_t> pkt);
    bool any_accepted() const { return !first_; }
    // The debug lines after an incomplete answer.
    void print_sequence_numbers() const;
    reply result() const;

  private:
    int implcode_;
    int reqcode_;
    int esize_;
    bool first_ = true;
    int firstsize_ = 0;
    int count_ = 0;
    int size_ = 0;
    std::size_t pos_ = 0; // end of the items in pktdata
    int received_ = 0;
    int last_ = 999; // no last packet yet
    bool seen_[PRIV_MAXSEQ + 1] = {};
};

void init_transport();
int openhost(const char* hname);
void closehost();
int sendpkt(std::span<const std::uint8_t> msg);
int sendrequest(int implcode, int reqcode, int auth, int qitems, int qsize,
                std::span<const std::uint8_t> qdata);
int getresponse(int implcode, int reqcode, reply& r, int esize);
int doquery(int implcode, int reqcode, int auth, int qitems, int qsize,
            std::span<const std::uint8_t> qdata, reply& r, int quiet_mask, int esize);
void growpktdata();
keyid_t getkeyid(const char* keyprompt);
// "progname: " the message ": " the system error, on standard error;
// error() then ends the program with status 1.
void warning(const char* fmt, const char* st1 = "", const char* st2 = "");
[[noreturn]] void error(const char* fmt, const char* st1 = "", const char* st2 = "");

// Reply checks.
int checkitems(int items, FILE* fp);
int check1item(int items, FILE* fp);
int checkitemsize(int itemsize, int expected);

// ---- command shell ----

inline constexpr int MAXARGS = 4;
inline constexpr int MOREARGS = 10;
inline constexpr int MAXTOKENS = 18;
inline constexpr std::size_t MAXLINE = 512;

// Argument type codes; OPT marks an optional argument.
inline constexpr std::uint8_t NO = 0;
inline constexpr std::uint8_t NTP_STR = 1;
inline constexpr std::uint8_t NTP_UINT = 2;
inline constexpr std::uint8_t NTP_INT = 3;
inline constexpr std::uint8_t NTP_ADD = 4;
inline constexpr std::uint8_t IP_VERSION = 5;
inline constexpr std::uint8_t OPT = 0x80;

struct arg_value {
    std::uint8_t type = 0;
    const char* string = ""; // the token itself
    long ival = 0;
    unsigned long uval = 0;
    sockaddr_u netnum{};
};

struct parsed_cmd {
    const char* keyword = "";
    arg_value argval[MAXARGS + MOREARGS];
    int nargs = 0;
};

using cmd_handler = void (*)(parsed_cmd* pcmd, FILE* fp);

struct cmd_entry {
    const char* keyword;
    cmd_handler handler;
    std::uint8_t arg[MAXARGS];
    const char* desc[MAXARGS];
    const char* comment;
};

extern const std::span<const cmd_entry> builtins;
extern const std::span<const cmd_entry> opcmds;

struct shell_state {
    const char* prompt = "quorctl> ";
    FILE* current_output = nullptr;
    int jump = 0; // a handler runs
};
extern shell_state shell;
// Set by abortcmd while a handler runs: the transaction in progress ends
// with ERR_INTERRUPTED and the command unwinds. docmd clears it.
extern volatile std::sig_atomic_t interrupted;

void init_shell();
void getcmds();
void docmd(const char* cmdline);
void abortcmd(int sig);
std::vector<std::string> tokenize(const char* line);
int findcmd(const char* str, std::span<const cmd_entry> clist1, std::span<const cmd_entry> clist2,
            const cmd_entry** cmd);
int getarg(const char* str, int code, arg_value* argp);
int getnetnum(const char* hname, sockaddr_u* num);
const char* nntohost(const sockaddr_u* netnum);
// refid as an item holds it: the first octet in the high byte.
const char* refid_string(std::uint32_t refid, int stratum);
void printusage(const cmd_entry* xcp, FILE* fp);
void help(parsed_cmd* pcmd, FILE* fp);

// The implementation retry: runs query(impl_ver) again at implementation
// 2 when it answers 1 at implementation 3; the last result.
template <typename Query> int with_impl_retry(Query&& query) {
    for (;;) {
        const int res = query(xport.impl_ver);
        if (res == INFO_ERR_IMPL && xport.impl_ver == 3) {
            xport.impl_ver = 2;
            continue;
        }
        return res;
    }
}

// ---- shared by the commands ----

inline constexpr std::size_t REQ_ITEMS_MAX = 176; // item octets of one request

constexpr priv_form form_of(int impl) {
    return impl == IMPL_CURRENT ? priv_form::current : priv_form::old_form;
}

// An address of an item: the IPv6 octets when the flag is set, else the
// IPv4 number.
sockaddr_u item_addr(std::uint32_t is_ipv6, std::uint32_t addr, const ipv6_octets& addr6);
// The item fields of an argument's address.
bool is_v6(const sockaddr_u& a);
// An IPv6 address for a daemon of implementation 2: the message, and true.
bool v6_refused(const sockaddr_u& a, int impl);
// The family argument of a list: none, or 4 or 6 matching the item.
bool family_passes(const parsed_cmd* pcmd, bool item_is_v6);

// The items of one request, encoded back to back in one form.
class item_buffer {
  public:
    explicit item_buffer(int impl) : form_(form_of(impl)) {}
    template <typename Item> void add(const Item& item) {
        size_ = int(priv_item_size<Item>(form_));
        if (std::size_t(count_ + 1) * std::size_t(size_) > data_.size()) return;
        (void)priv_encode(item, form_, std::span(data_).subspan(std::size_t(count_ * size_)));
        ++count_;
    }
    int count() const { return count_; }
    int size() const { return size_; }
    std::span<const std::uint8_t> bytes() const {
        return std::span(data_).first(std::size_t(count_ * size_));
    }

  private:
    priv_form form_;
    std::array<std::uint8_t, REQ_ITEMS_MAX> data_{};
    int count_ = 0;
    int size_ = 0;
};

// The displays: the reply checks and the lines of each command from the
// items of its answer (also what the fuzz target drives).
void show_peerlist(const reply& r, const parsed_cmd* pcmd, FILE* fp);
void show_peers(const reply& r, const parsed_cmd* pcmd, FILE* fp, bool dmstyle);
void show_peerinfo(const reply& r, FILE* fp);
void show_peerstats(const reply& r, FILE* fp);
void show_loopinfo(const reply& r, bool oneline, FILE* fp);
void show_sysinfo(const reply& r, FILE* fp);
void show_sysstats(const reply& r, FILE* fp);
void show_iostats(const reply& r, FILE* fp);
void show_memstats(const reply& r, FILE* fp);
void show_timerstats(const reply& r, FILE* fp);
void show_authinfo(const reply& r, FILE* fp);
void show_ctlstats(const reply& r, FILE* fp);
void show_kerninfo(const reply& r, FILE* fp);
void show_reslist(const reply& r, const parsed_cmd* pcmd, int impl, FILE* fp);
void show_monlist(const reply& r, const parsed_cmd* pcmd, FILE* fp);
void show_traps(const reply& r, FILE* fp);
void show_clockstat(const reply& r, FILE* fp);
void show_clkbug(const reply& r, FILE* fp);
void iflist(FILE* fp, const reply& r, int res);

// A signed request that changes the daemon and gets no items back:
// "done!" when it is accepted; the result.
int change_request(int impl, int reqcode, const item_buffer& items, int esize, FILE* fp);

// ---- command handlers ----

// Built-ins.
void timeout(parsed_cmd* pcmd, FILE* fp);
void my_delay(parsed_cmd* pcmd, FILE* fp);
void host(parsed_cmd* pcmd, FILE* fp);
void passwd(parsed_cmd* pcmd, FILE* fp);
void hostnames(parsed_cmd* pcmd, FILE* fp);
void setdebug(parsed_cmd* pcmd, FILE* fp);
void quit(parsed_cmd* pcmd, FILE* fp);
void keyid(parsed_cmd* pcmd, FILE* fp);
void keytype(parsed_cmd* pcmd, FILE* fp);
void version(parsed_cmd* pcmd, FILE* fp);

// Peer displays.
void peerlist(parsed_cmd* pcmd, FILE* fp);
void peers(parsed_cmd* pcmd, FILE* fp);
void dmpeers(parsed_cmd* pcmd, FILE* fp);
void showpeer(parsed_cmd* pcmd, FILE* fp);
void peerstats(parsed_cmd* pcmd, FILE* fp);

// System displays.
void loopinfo(parsed_cmd* pcmd, FILE* fp);
void sysinfo(parsed_cmd* pcmd, FILE* fp);
void sysstats(parsed_cmd* pcmd, FILE* fp);
void memstats(parsed_cmd* pcmd, FILE* fp);
void iostats(parsed_cmd* pcmd, FILE* fp);
void timerstats(parsed_cmd* pcmd, FILE* fp);
void authinfo(parsed_cmd* pcmd, FILE* fp);
void ctlstats(parsed_cmd* pcmd, FILE* fp);
void kerninfo(parsed_cmd* pcmd, FILE* fp);

// Configuration, restrictions, keys, traps, clocks and interfaces.
void addpeer(parsed_cmd* pcmd, FILE* fp);
void addserver(parsed_cmd* pcmd, FILE* fp);
void addrefclock(parsed_cmd* pcmd, FILE* fp);
void broadcast(parsed_cmd* pcmd, FILE* fp);
void unconfig(parsed_cmd* pcmd, FILE* fp);
void set(parsed_cmd* pcmd, FILE* fp);
void sys_clear(parsed_cmd* pcmd, FILE* fp);
void reslist(parsed_cmd* pcmd, FILE* fp);
void new_restrict(parsed_cmd* pcmd, FILE* fp);
void unrestrict(parsed_cmd* pcmd, FILE* fp);
void delrestrict(parsed_cmd* pcmd, FILE* fp);
void monlist(parsed_cmd* pcmd, FILE* fp);
void reset(parsed_cmd* pcmd, FILE* fp);
void preset(parsed_cmd* pcmd, FILE* fp);
void readkeys(parsed_cmd* pcmd, FILE* fp);
void trustkey(parsed_cmd* pcmd, FILE* fp);
void untrustkey(parsed_cmd* pcmd, FILE* fp);
void traps(parsed_cmd* pcmd, FILE* fp);
void addtrap(parsed_cmd* pcmd, FILE* fp);
void clrtrap(parsed_cmd* pcmd, FILE* fp);
void requestkey(parsed_cmd* pcmd, FILE* fp);
void controlkey(parsed_cmd* pcmd, FILE* fp);
void clockstat(parsed_cmd* pcmd, FILE* fp);
void fudge(parsed_cmd* pcmd, FILE* fp);
void clkbug(parsed_cmd* pcmd, FILE* fp);
void get_if_stats(parsed_cmd* pcmd, FILE* fp);
void do_if_reload(parsed_cmd* pcmd, FILE* fp);

} // namespace quorctl
