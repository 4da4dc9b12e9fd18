// quorquery: the operator's client of the daemon's control (mode 6)
// messages. It reads commands from its command line or a prompt, sends
// each request to one host at a time over a connected UDP socket, collects
// the reply's fragments and prints the variables, tables and lists the
// daemon returns.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quor/authkeys.h"
#include "quor/fixed_point.h"
#include "quor/sockaddr.h"
#include "quor/status_text.h" // TYPE_SYS, TYPE_PEER, TYPE_CLOCK

namespace quorquery {

using associd_t = std::uint16_t;

// ---- program-wide state (start-up and options) ----

inline constexpr std::size_t MAXCMDS = 100;
inline constexpr std::size_t MAXHOSTS = 200;

struct host_entry {
    std::string name;
    int fam = AF_UNSPEC;
};

struct program_state {
    std::vector<std::string> ccmds; // commands from -c and -p, in order
    std::vector<host_entry> chosts; // hosts from the operands
    int ai_fam_default = AF_UNSPEC; // IPv4 when IPv6 is unusable
    int ai_fam_templ = AF_UNSPEC;   // family of the next lookups
    bool interactive = false;       // prompt and read commands
    bool showhostnames = true;      // names rather than numbers
    bool old_rv = false;            // readvar always prints the status line
    lfp delay_time{0, 0x051EB852};  // 20 ms, shown by the delay command
    int exit_status = 0;            // 1 once a failure must not pass as success
};
extern program_state prog;

void init_program();
// The whole program: options, hosts, then batch or interactive commands.
int quorquery_main(int argc, char** argv);
std::size_t numhosts();

// ---- transport (control-message client) ----

inline constexpr std::size_t DATASIZE = 15360; // reassembled reply data
inline constexpr int MAXFRAGS = 32;
inline constexpr int ERR_UNSPEC = 256;
inline constexpr int ERR_INCOMPLETE = 257;
inline constexpr int ERR_TIMEOUT = 258;
inline constexpr int ERR_TOOMUCH = 259;

// The datagram path to the open host. The program uses a connected UDP
// socket; tests put a scripted daemon in its place.
class ctl_channel {
  public:
    virtual ~ctl_channel() = default;
    enum class wait_result { ready, timeout, interrupted, failed };
    // 0 when sent, -1 with errno.
    virtual int send(std::span<const std::uint8_t> msg) = 0;
    // Waits at most `timeout` for a datagram. An interrupt (SIGINT while a
    // command runs) ends the wait at once.
    virtual wait_result wait(timeval timeout) = 0;
    // One datagram into buf (longer ones are cut): its length, or -1.
    virtual long recv(std::span<std::uint8_t> buf) = 0;
};

// A connected UDP socket to addr: the channel, or none with errno set and
// what failed ("socket" or "connect") in *what.
std::unique_ptr<ctl_channel> open_udp_channel(const sockaddr_u& addr, const char** what);

struct transport_state {
    std::string currenthost; // name of the open host, or its address text
    bool currenthostisnum = false;
    bool havehost = false;
    std::unique_ptr<ctl_channel> channel; // the connected socket
    std::uint16_t sequence = 0;           // of the current transaction
    timeval tvout{5, 0};                  // wait for the first fragment
    timeval tvsout{3, 0};                 // wait for each further one
    std::uint8_t pktversion = 2;          // NTP version of requests (1 to 4)
    keyid_t info_auth_keyid = 0;          // 0: ask when first needed
    int info_auth_keytype = 0;            // digest NID (MD5 after init)
    std::uint32_t info_auth_hashlen = 16; // its digest length
    bool always_auth = false;             // sign every request
};
extern transport_state xport;
extern std::uint8_t pktdata[DATASIZE];

// Set by the SIGINT handlers: the running command unwinds at its next wait
// or request. docmd clears it before each command.
extern volatile std::sig_atomic_t interrupt_pending;

void init_transport();
int openhost(const char* hname, int fam);
void closehost();
int sendpkt(std::span<const std::uint8_t> msg);
int sendrequest(int opcode, associd_t associd, bool auth, std::size_t qsize, const char* qdata);
int getresponse(int opcode, associd_t associd, std::uint16_t* rstatus, std::size_t* rsize,
                const char** rdata, bool timeo);
int doqueryex(int opcode, associd_t associd, bool auth, std::size_t qsize, const char* qdata,
              std::uint16_t* rstatus, std::size_t* rsize, const char** rdata, bool quiet);
int doquery(int opcode, associd_t associd, bool auth, std::size_t qsize, const char* qdata,
            std::uint16_t* rstatus, std::size_t* rsize, const char** rdata);
void show_error_msg(int m6resp, associd_t associd);
keyid_t getkeyid(const char* keyprompt);
// "progname: message: system error" on standard error.
void warning(const char* fmt, const char* st1 = "", const char* st2 = "");
// Lines of 16 octets: hex, padding, the printable characters.
void dump_hex_printable(std::span<const std::uint8_t> data, FILE* fp);

// Reassembly of one reply's fragments into a buffer. Every check of a
// datagram happens before anything is copied.
struct ctl_expect {
    int opcode = 0;
    associd_t associd = 0;
    std::uint16_t sequence = 0;
};

class ctl_reassembly {
  public:
    static constexpr int MORE = -2; // keep waiting for fragments

    ctl_reassembly(std::span<std::uint8_t> buffer, const ctl_expect& expect, FILE* out = stdout);
    // One received datagram: MORE, 0 with the whole reply, or an error code.
    int accept(std::span<const std::uint8_t> dgram);
    int numfrags() const { return numfrags_; }
    bool seenlastfrag() const { return seenlastfrag_; }
    std::uint16_t status() const { return rstatus_; }
    std::size_t datalen() const { return datalen_; }
    // The debug listing of the fragments held after an incomplete reply.
    void list_fragments(FILE* fp) const;

  private:
    struct frag {
        std::uint16_t offset;
        std::uint16_t count;
    };
    bool complete() const;

    std::span<std::uint8_t> buffer_;
    ctl_expect expect_;
    FILE* out_;
    frag frags_[MAXFRAGS]{};
    int numfrags_ = 0;
    bool seenlastfrag_ = false;
    std::uint16_t rstatus_ = 0;
    std::size_t datalen_ = 0;
};

// ---- command shell ----

inline constexpr int MAXARGS = 4;
inline constexpr int MAXTOKENS = 1 + MAXARGS + 2; // command, arguments, redirect

// Argument type codes; OPT marks an optional argument.
inline constexpr std::uint8_t NO = 0;
inline constexpr std::uint8_t NTP_STR = 1;
inline constexpr std::uint8_t NTP_UINT = 2;
inline constexpr std::uint8_t NTP_INT = 3;
inline constexpr std::uint8_t NTP_ADD = 4;
inline constexpr std::uint8_t IP_VERSION = 5;
inline constexpr std::uint8_t OPT = 0x80;

struct arg_v {
    std::string string;
    long ival = 0;
    unsigned long uval = 0;
    sockaddr_u netnum{};
};

struct parsed_cmd {
    std::string keyword;
    arg_v argval[MAXARGS];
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

extern const cmd_entry builtins[];
extern const std::size_t n_builtins;
extern const cmd_entry opcmds[];
extern const std::size_t n_opcmds;

struct shell_state {
    std::string prompt = "quorquery> ";
    FILE* current_output = stdout;
    volatile std::sig_atomic_t jump = 0; // a handler is running
};
extern shell_state shell;

void init_shell();
std::vector<std::string> tokenize(std::string_view line);
// Number of matches of str in the two tables; *cmd is the one found (an
// exact match wins at once, the first table first).
int findcmd(std::string_view str, std::span<const cmd_entry> clist1,
            std::span<const cmd_entry> clist2, const cmd_entry** cmd);
bool getarg(const std::string& str, int code, arg_v* argp);
void printusage(const cmd_entry* xcp, FILE* fp);
void docmd(const char* cmdline);
void getcmds();
void abortcmd(int sig);
// SIGINT back to the interactive handler (or its default in batch use).
void restore_sigint();
void help(parsed_cmd* pcmd, FILE* fp);

// ---- built-in commands ----

void timeout(parsed_cmd* pcmd, FILE* fp);
void auth_delay(parsed_cmd* pcmd, FILE* fp);
void host(parsed_cmd* pcmd, FILE* fp);
void ntp_poll(parsed_cmd* pcmd, FILE* fp);
void passwd(parsed_cmd* pcmd, FILE* fp);
void hostnames(parsed_cmd* pcmd, FILE* fp);
void setdebug(parsed_cmd* pcmd, FILE* fp);
void quit(parsed_cmd* pcmd, FILE* fp);
void keyid(parsed_cmd* pcmd, FILE* fp);
void version(parsed_cmd* pcmd, FILE* fp);
void raw(parsed_cmd* pcmd, FILE* fp);
void cooked(parsed_cmd* pcmd, FILE* fp);
void authenticate(parsed_cmd* pcmd, FILE* fp);
void ntpversion(parsed_cmd* pcmd, FILE* fp);
void keytype(parsed_cmd* pcmd, FILE* fp);

// ---- variable text ----

inline constexpr std::size_t MAXVARLEN = 256;   // name buffer of the scanner
inline constexpr std::size_t MAXVALLEN = 2048;  // value buffer of the scanner
inline constexpr std::size_t MAXARRNUMLEN = 59; // one number of an array
inline constexpr int NTP_SHIFT = 8;             // values of an array

struct output_state {
    bool rawmode = false;
    std::size_t out_chars = 0;     // written since startoutput
    std::size_t out_linecount = 0; // on the current line
};
extern output_state outstate;

// Scans the next item; *vname and *vvalue (null without "=") stay valid
// until the next call.
int nextvar(std::size_t* datalen, const char** datap, char** vname, char** vvalue);
void printvars(std::size_t length, const char* data, int status, int sttype, bool quiet, FILE* fp);
void rawprint(std::size_t datalen, const char* data, int status, bool quiet, FILE* fp);
void cookedprint(std::size_t datalen, const char* data, int status, int sttype, bool quiet,
                 FILE* fp);
void startoutput();
void output(FILE* fp, const char* name, const char* value);
void endoutput(FILE* fp);
void outputarr(FILE* fp, const char* name, int narr, const lfp* lfparr);
const char* tstflags(unsigned long val);

int decodets(const char* str, lfp* lfp);
int rtdatetolfp(const char* str, lfp* lfp);
int decodetime(const char* str, lfp* lfp);
int decodeint(const char* str, long* val);
int decodeuint(const char* str, unsigned long* val);
int decodearr(const char* cp, int* narr, lfp* lfparr, int amax);

void atoascii(const char* in, std::size_t in_octets, char* out, std::size_t out_octets);
void makeascii(std::size_t length, const char* data, FILE* fp);
void asciize(std::size_t length, const char* data, FILE* fp);

const char* trunc_right(const char* src, std::size_t width);
const char* trunc_left(const char* src, std::size_t width);
int getnetnum(const char* hname, sockaddr_u* num, std::string* fullhost, int af);
const char* nntohost(const sockaddr_u* netnum);
const char* nntohost_col(const sockaddr_u* addr, std::size_t width, bool preserve_lowaddrbits);
const char* nntohostp(const sockaddr_u* netnum);
// An address value of the daemon's text; texts of 80 characters or more
// are refused before they reach the decoder.
bool decode_addr(const char* value, sockaddr_u* addr);
// A port the daemon sent as its own item (srcport, peerport).
void set_port(sockaddr_u* a, unsigned long port);

// ---- variable lists, read and write commands ----

inline constexpr std::size_t MAXLIST = 64;

struct varlist_entry {
    std::optional<std::string> name; // none: a free entry, ending the list
    std::optional<std::string> value;
};

// A list of MAXLIST entries, used entries first.
struct varlist {
    varlist_entry entries[MAXLIST];
    bool empty() const { return !entries[0].name; }
};

// A list for one command: emptied when it goes out of scope, whatever
// path the command took.
struct temp_varlist : varlist {
    temp_varlist() = default;
    temp_varlist(const temp_varlist&) = delete;
    temp_varlist& operator=(const temp_varlist&) = delete;
    ~temp_varlist();
};

extern varlist g_varlist;

varlist_entry* findlistvar(varlist& list, const char* name);
void doaddvlist(varlist& list, const char* vars);
void dormvlist(varlist& list, const char* vars);
void doclearvlist(varlist& list);
void doprintvlist(const varlist& list, FILE* fp);
// The list as request text of at most maxsize octets.
std::string makequerydata(const varlist& list, std::size_t maxsize);
int doquerylist(const varlist& list, int op, associd_t associd, bool auth, std::uint16_t* rstatus,
                std::size_t* dsize, const char** datap);
int dolist(const varlist& list, associd_t associd, int op, int type, FILE* fp);
associd_t checkassocid(unsigned long value);
int findassidrange(unsigned long assid1, unsigned long assid2, int* from, int* to, FILE* fp);

void addvars(parsed_cmd* pcmd, FILE* fp);
void rmvars(parsed_cmd* pcmd, FILE* fp);
void clearvars(parsed_cmd* pcmd, FILE* fp);
void showvars(parsed_cmd* pcmd, FILE* fp);
void readlist(parsed_cmd* pcmd, FILE* fp);
void writelist(parsed_cmd* pcmd, FILE* fp);
void readvar(parsed_cmd* pcmd, FILE* fp);
void writevar(parsed_cmd* pcmd, FILE* fp);
void mreadlist(parsed_cmd* pcmd, FILE* fp);
void mreadvar(parsed_cmd* pcmd, FILE* fp);
void clocklist(parsed_cmd* pcmd, FILE* fp);
void clockvar(parsed_cmd* pcmd, FILE* fp);

// ---- association list ----

struct assoc_entry {
    associd_t assid;
    std::uint16_t status;
};

struct assoc_state {
    std::vector<assoc_entry> assoc_cache; // sorted by ID; its size is numassoc
};
extern assoc_state assocs;

inline std::size_t numassoc() {
    return assocs.assoc_cache.size();
}
void init_assoc();
int dogetassoc(FILE* fp);
void printassoc(bool showall, FILE* fp);

void associations(parsed_cmd* pcmd, FILE* fp);
void lassociations(parsed_cmd* pcmd, FILE* fp);
void passociations(parsed_cmd* pcmd, FILE* fp);
void lpassociations(parsed_cmd* pcmd, FILE* fp);

// ---- the peers table ----

enum class peer_flavour { peers, opeers }; // opeers: local address instead of refid

struct peers_state {
    int maxhostlen = 0; // width of the server column; only grows
};
extern peers_state peersstate;

long when(const lfp* ts, const lfp* rec, const lfp* reftime);
const char* prettyinterval(char* buf, std::size_t cb, long diff);
char decodeaddrtype(const sockaddr_u* sock);
// One row of the table from one association's variables; 1 (also when the
// family filter af hides it).
int doprintpeers(peer_flavour flavour, associd_t associd, int rstatus, std::size_t datalen,
                 const char* data, FILE* fp, int af);

// ---- the MRU list ----

inline constexpr std::size_t MRU_HASH_SIZE = 128; // chains of the retrieval's hash table

// One host the daemon has heard from.
struct mru_entry {
    mru_entry* mlink_older = nullptr; // retrieval order: towards older entries
    mru_entry* mlink_newer = nullptr; // and newer ones
    int count = 0;                    // packets received (ct)
    lfp last{};                       // last seen
    lfp first{};                      // first seen
    std::uint8_t mode = 0;            // packet mode (mv bits 0-2)
    std::uint8_t ver = 0;             // packet version (mv bits 3-5)
    std::uint16_t rs = 0;             // restriction flags
    std::uint16_t hash = 0;           // sock_hash of the address
    sockaddr_u addr{};                // address and port
};

// A place in a hash chain: the entry and its whole hash.
struct mru_chain_slot {
    std::uint16_t hash;
    mru_entry* entry;
};

// A retrieval holds at most this many entries: more than any daemon's MRU
// list is set to keep (300 times the default depth), and this much memory
// for them; a daemon that sends more is not believed.
inline constexpr std::size_t MRU_MAX_ENTRIES = std::size_t{1} << 22;
inline constexpr std::size_t MRU_MAX_ENTRY_BYTES = std::size_t{512} << 20;

struct mru_program_state {
    int mru_row_limit = 256; // the daemon's apparent row cap, lowered for good
    std::size_t max_entries = MRU_MAX_ENTRIES;
    std::size_t max_entry_bytes = MRU_MAX_ENTRY_BYTES;
};
extern mru_program_state mrustate;

// One retrieval: the entries in the order they arrived, the hash table,
// the entry being filled and the nonce. Everything is freed with it.
class mru_retrieval {
  public:
    enum class answer { more, complete, failed };

    mru_retrieval();
    ~mru_retrieval();
    mru_retrieval(const mru_retrieval&) = delete;
    mru_retrieval& operator=(const mru_retrieval&) = delete;

    // The items of one answer; priors_sent entries were named in the
    // request.
    answer take_answer(std::size_t len, const char* data, int priors_sent);
    // Links the filled entry (replacing an older copy of its address);
    // false when the copy's first time would go back.
    bool add_mru();
    // Drops the n most recently added entries.
    void toss_newest(int n);
    // Appends the newest entries as ", addr.N=..., last.N=..." while the
    // request stays within maxlen; their number.
    int append_priors(std::string& req, std::size_t maxlen) const;

    mru_entry* newest() const;
    mru_entry* oldest() const;
    const mru_entry* older(const mru_entry* e) const {
        return e->mlink_older == &head_ ? nullptr : e->mlink_older;
    }
    const mru_entry* newer(const mru_entry* e) const {
        return e->mlink_newer == &head_ ? nullptr : e->mlink_newer;
    }
    mru_entry* pending() { return recent_; }
    // Octets the entries and their hash chains take.
    std::size_t entry_bytes() const;

    unsigned mru_count = 0; // distinct entries held
    unsigned mru_dupes = 0; // entries replaced by a newer copy
    lfp now{};              // the daemon's time, or the last last.N seen
    std::string nonce;
    int nonce_uses = 0;

  private:
    static std::size_t bucket(std::uint16_t hash);
    void unlink(mru_entry* e);
    void link_newest(mru_entry* e);
    mru_entry* find(const sockaddr_u* addr, bool with_port) const;
    unsigned take_row_item(const char* tag, const char* val, int ci);

    mru_entry head_{};                                      // of the circular list
    std::vector<mru_chain_slot> hash_table_[MRU_HASH_SIZE]; // 128 chains by sock_hash
    mru_entry* recent_ = nullptr;                           // being filled
    bool now_seen_ = false;
};

int fetch_nonce(std::string* nonce);
enum class mru_collected {
    failed,  // nothing to show
    whole,   // read to its end, or interrupted by the operator
    partial, // ended at a bound or by a daemon gone silent: shown, and the command fails
};
mru_collected collect_mru_list(mru_retrieval& r, const std::string& parms);
void mru_display(const mru_retrieval& r, int order, FILE* fp);

// ---- ordered lists ----

// The rows of an answer as a table; 1 when rows came out of order.
int print_ifstats(std::size_t dsize, const char* datap, FILE* fp);
int print_reslist(std::size_t dsize, const char* datap, FILE* fp);

// ---- counter displays ----

struct vdc_entry {
    const char* tag;     // the daemon's variable, or the stem of two
    const char* display; // the label
    std::uint8_t type;   // the kind of value
};

extern const vdc_entry sysstats_vdc[];
extern const vdc_entry sysinfo_vdc[];
extern const vdc_entry kerninfo_vdc[];
extern const vdc_entry monstats_vdc[];
extern const vdc_entry iostats_vdc[];
extern const vdc_entry timerstats_vdc[];
extern const vdc_entry authinfo_vdc[];
extern const vdc_entry pstats_vdc[];

void display_vdc(associd_t associd, const vdc_entry* table, bool decodestatus,
                 std::uint16_t rstatus, std::size_t rsize, const char* rdata, FILE* fp);
void collect_display_vdc(associd_t associd, const vdc_entry* table, bool decodestatus, FILE* fp);

// ---- the displays ----

void pstats(parsed_cmd* pcmd, FILE* fp);
void peers(parsed_cmd* pcmd, FILE* fp);
void lpeers(parsed_cmd* pcmd, FILE* fp);
void opeers(parsed_cmd* pcmd, FILE* fp);
void lopeers(parsed_cmd* pcmd, FILE* fp);
void config(parsed_cmd* pcmd, FILE* fp);
void config_from_file(parsed_cmd* pcmd, FILE* fp);
void saveconfig(parsed_cmd* pcmd, FILE* fp);
void mrulist(parsed_cmd* pcmd, FILE* fp);
void ifstats(parsed_cmd* pcmd, FILE* fp);
void reslist(parsed_cmd* pcmd, FILE* fp);
void sysinfo(parsed_cmd* pcmd, FILE* fp);
void kerninfo(parsed_cmd* pcmd, FILE* fp);
void sysstats(parsed_cmd* pcmd, FILE* fp);
void monstats(parsed_cmd* pcmd, FILE* fp);
void authinfo(parsed_cmd* pcmd, FILE* fp);
void iostats(parsed_cmd* pcmd, FILE* fp);
void timerstats(parsed_cmd* pcmd, FILE* fp);

// Every module back to its start, for the program and for tests.
void init_all();

} // namespace quorquery
