// The control server's core: accepting a request, the opcode table, the
// reply assembly (data text, fragments, MACs, error replies), the item
// encoders and the request item parser, the status words, and the
// handlers of opcodes 0 (status), 8 (configure) and 9 (save the
// configuration).
#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include "ntp_config.h"
#include "ntp_control.h"
#include "ntp_io.h"
#include "ntp_peer.h"
#include "ntp_proto.h"
#include "ntp_restrict.h"
#include "ntp_scanner.h"
#include "quor/globals.h"
#include "quor/log_limit.h"
#include "quor/msyslog.h"
#include "quor/ntp_calendar.h"
#include "quor/recvbuff.h"
#include "quor/textconv.h"
#include "quor/wire_bytes.h"
#include "refclock/refclock.h"

// ---- module state ----

uint32_t ctl_auth_keyid;
char* saveconfigdir;

uint32_t ctltimereset;
uint32_t numctlreq;
uint32_t numctlbadpkts;
uint32_t numctlresponses;
uint32_t numctlfrags;
uint32_t numctlerrors;
uint32_t numctltooshort;
uint32_t numctlinputresp;
uint32_t numctlinputfrag;
uint32_t numctlinputerr;
uint32_t numctlbadoffset;
uint32_t numctlbadversion;
uint32_t numctldatatooshort;
uint32_t numctlbadop;
uint32_t numasyncmsgs;

// This count and the code of the last event go into every system status word that ctlsysstatus
// builds; init_control sets them back to 0 and EVNT_UNSPEC.
uint8_t ctl_sys_num_events;
uint8_t ctl_sys_last_event;

// send_message calls through this pointer and never names sendpkt itself, so pointing it elsewhere
// redirects replies, error replies and trap messages alike.
ctl_sender ctl_sendpkt = sendpkt;

struct utsname utsnamebuf;

namespace {

// The reply of the request being handled, and the one being built now
// (the request's, or a trap message's while an event is reported).
ctl_reply request_reply;
// Must never be null, because ctl_cur dereferences it unchecked. Only ctl_reply_scope and
// init_control change it.
ctl_reply* current_reply = &request_reply;
ctl_request request;

// ctl_getitem's value buffer and the quiet time of its warning.
char getitem_value[128];
uint32_t quiet_until;

// TTLs handed to sendpkt: negative, so no multicast TTL is ever changed;
// they only tell the call sites apart.
constexpr int TTL_ERROR_MAC = -2;
constexpr int TTL_ERROR = -3;
constexpr int TTL_TRAP = -4;
constexpr int TTL_REPLY_MAC = -5;
constexpr int TTL_REPLY = -6;

// Source codes of the system status word by reference-clock type.
constexpr uint8_t clocktypes[] = {
    6, 5, 4, 3, 2, 4, 4, 3, 2, 2, 4, 4, 4, 1, 2, 6, 4, 4, 9, 3, 4, 4, 1,
    6, 6, 6, 4, 2, 4, 4, 4, 4, 2, 2, 2, 2, 3, 2, 4, 4, 2, 4, 4, 4, 4, 4,
};
// The position in the table is the clock type, so type 2 gives code 4 and type 18 gives 9. The
// assertion catches a lost or extra entry but not two swapped ones; new types belong at the end.
static_assert(sizeof clocktypes == 46);

// One limit per kind of line a request can trigger.
log_limit exploit_limit{"Possible 'quordx' exploit"};
log_limit config_nomodify_limit{"runtime config rejected due to nomodify restriction"};
log_limit save_nomodify_limit{"saveconfig rejected due to nomodify restriction"};
log_limit save_nodir_limit{"saveconfig rejected, no saveconfigdir"};
log_limit save_path_limit{"saveconfig with path rejected"};
log_limit save_failed_limit{"saveconfig failed"};
log_limit save_done_limit{"Configuration saved"};

void control_unspec(recvbuf* rbufp, int restrict_mask);
void configure(recvbuf* rbufp, int restrict_mask);
void save_config(recvbuf* rbufp, int restrict_mask);

// One row of the dispatch table. process_control tests the flags before the call, so a handler
// behind AUTH can rely on a verified control key; the nomodify restriction is left to the handler,
// which gets it in restrict_mask.
struct ctl_proc {
    int16_t control_code;
    int16_t flags; // 1: the control key is needed
    void (*handler)(recvbuf* rbufp, int restrict_mask);
};
constexpr int16_t NOAUTH = 0;
constexpr int16_t AUTH = 1;

// Searched from the top up to the row with code -1, which must stay last: it is what ends the loop
// in find_opcode. Opcodes are unsigned octets, so none can equal -1.
constexpr ctl_proc control_codes[] = {
    {CTL_OP_UNSPEC, NOAUTH, control_unspec},      {CTL_OP_READSTAT, NOAUTH, read_status},
    {CTL_OP_READVAR, NOAUTH, read_variables},     {CTL_OP_WRITEVAR, AUTH, write_variables},
    {CTL_OP_READCLOCK, NOAUTH, read_clockstatus}, {CTL_OP_WRITECLOCK, NOAUTH, write_clockstatus},
    {CTL_OP_SETTRAP, NOAUTH, set_trap},           {CTL_OP_CONFIGURE, AUTH, configure},
    {CTL_OP_SAVECONFIG, AUTH, save_config},       {CTL_OP_READ_MRU, NOAUTH, read_mru_list},
    {CTL_OP_READ_ORDLIST_A, AUTH, read_ordlist},  {CTL_OP_REQ_NONCE, NOAUTH, req_nonce},
    {CTL_OP_UNSETTRAP, NOAUTH, unset_trap},       {-1, 0, nullptr},
};

const ctl_proc* find_opcode(uint8_t opcode) {
    for (const ctl_proc* cc = control_codes; cc->control_code != -1; ++cc)
        if (cc->control_code == opcode) return cc;
    return nullptr;
}

uint8_t* data_area(ctl_reply& r) {
    return r.rpkt + CTL_OFF_DATA;
}

void send_message(ctl_reply& r, const sockaddr_u* dest, interface* ep, int ttl, std::size_t len) {
    ctl_sendpkt(dest, ep, ttl, r.rpkt, static_cast<int>(len));
}

// The association id comes from the reply record, while sequence and version are passed in,
// because a trap message goes to several receivers that each have their own.
void write_header(ctl_reply& r, uint8_t li_vn_mode, uint8_t r_m_e_op, uint16_t sequence,
                  uint16_t status, uint16_t offset, uint16_t count) {
    const ctl_header h{li_vn_mode, r_m_e_op, sequence, status, r.res_associd, offset, count};
    ctl_header_build(h, r.rpkt);
}

// Appends octets to the data area, sending full fragments on the way, so
// an item longer than the data area continues in the next fragment.
void append_data(ctl_reply& r, const char* dp, std::size_t dlen) {
    while (dlen > 0) {
        // A full data area is sent only once more octets are waiting, never at the moment it fills
        // up. The last fragment therefore stays pending until the handler's closing
        // ctl_flushpkt(0) sends it without the more bit. With room for 10 octets and an item of
        // 25, 10 are copied, the fragment goes out, and the other 15 start the next one.
        if (r.datalen >= CTL_MAX_DATA_LEN) {
            ctl_flushpkt(CTL_MORE);
            continue;
        }
        const std::size_t n = std::min(dlen, CTL_MAX_DATA_LEN - r.datalen);
        std::memcpy(data_area(r) + r.datalen, dp, n);
        r.datalen += n;
        dp += n;
        dlen -= n;
    }
}

// Sends a whole reply of one text item, including the final flush, so a caller has nothing to add
// afterwards.
void send_text(const char* text) {
    ctl_putdata(text, std::strlen(text), false);
    ctl_flushpkt(0);
}

bool log_sysinfo() {
    return (ntp_syslogmask & NLOG_SYSINFO) != 0;
}

// ---- request acceptance, in order ----

// Drops what is no request: too short, a response, error or more bit, a
// non-zero offset, a version out of range. Counts each reason.
bool acceptable_header(std::span<const uint8_t> d) {
    // A packet refused in this function gets no answer at all, not even an error reply, so a
    // response that arrives here cannot set off another response.
    const auto h = ctl_header_parse(d);
    if (!h) {
        ++numctltooshort;
        return false;
    }
    bool ok = true;
    if (CTL_ISRESPONSE(h->r_m_e_op)) {
        ++numctlinputresp;
        ok = false;
    }
    if (CTL_ISMORE(h->r_m_e_op)) {
        ++numctlinputfrag;
        ok = false;
    }
    if (CTL_ISERROR(h->r_m_e_op)) {
        ++numctlinputerr;
        ok = false;
    }
    if (h->offset != 0) {
        ++numctlbadoffset;
        ok = false;
    }
    // The four tests above do not exclude each other: a packet with both the response and the more
    // bit raises two counters. The version is looked at only when all four have passed.
    if (!ok) return false;
    const uint8_t version = CTL_VERSION(h->li_vn_mode);
    if (version < CTL_MIN_VERSION || version > CTL_MAX_VERSION) {
        ++numctlbadversion;
        return false;
    }
    return true;
}

void start_reply(ctl_reply& r, const ctl_header& h, recvbuf* rbufp) {
    // Starting from a fresh record keeps data length, offset, flags and key state of the previous
    // request out of this reply. The two addresses set below are taken from the receive buffer,
    // and rmt_addr points into it, so the reply must be finished before that buffer is released.
    r = ctl_reply{};
    r.res_opcode = CTL_OP(h.r_m_e_op);
    r.res_associd = h.associd;
    r.res_sequence = h.sequence;
    r.res_version = CTL_VERSION(h.li_vn_mode);
    r.rmt_addr = &rbufp->recv_srcadr;
    r.lcl_inter = rbufp->dstadr;
}

// A MAC of usable size while authentication is on: the replies get one,
// and a trusted key that verifies admits the opcodes needing the key.
void check_mac(ctl_reply& r, std::span<const uint8_t> d, const ctl_frame& f) {
    const std::size_t maclen = f.mac.size();
    // A MAC of another size is no error here. The request goes on as unauthenticated, and only
    // opcodes marked AUTH will refuse it.
    if (maclen < KEY_MAC_LEN || maclen > MAX_MAC_LEN || !sys_authenticate) return;
    // Set before the key is checked, so replies to a request with a bad MAC pass through
    // authencrypt too.
    r.res_authenticate = true;
    // The key id is the first four octets of the MAC, high octet first: 00 00 01 02 gives 258.
    r.res_keyid = (uint32_t{f.mac[0]} << 24) | (uint32_t{f.mac[1]} << 16) |
                  (uint32_t{f.mac[2]} << 8) | uint32_t{f.mac[3]};
    // With an untrusted key the id is kept for the reply, but res_authokay stays false. When a
    // trusted key fails to verify, the id falls to 0 as well. The length given to authdecrypt is
    // everything in front of the MAC.
    if (!authistrusted(r.res_keyid)) return;
    if (authdecrypt(r.res_keyid, d, d.size() - maclen, maclen))
        r.res_authokay = true;
    else
        r.res_keyid = 0;
}

} // namespace

// Answers from the datagram alone, without touching the reply or request state, so it can be
// called outside process_control. Any trusted key that verifies will do; the id is not compared
// with ctl_auth_keyid, and sys_authenticate is not consulted.
bool ctl_request_signed(std::span<const uint8_t> datagram) {
    const ctl_frame_result fr = ctl_frame_parse(datagram);
    const std::size_t maclen = fr.frame.mac.size();
    if (fr.error != ctl_frame_error::none || maclen < KEY_MAC_LEN || maclen > MAX_MAC_LEN)
        return false;
    const keyid_t keyid = get_be32(fr.frame.mac, 0);
    return authistrusted(keyid) && authdecrypt(keyid, datagram, datagram.size() - maclen, maclen);
}

namespace {

// ---- opcode 0 ----

void control_unspec(recvbuf* /*rbufp*/, int /*restrict_mask*/) {
    peer* p = nullptr;
    // On success the reply is just the header with the status word and no data. On failure
    // ctl_status_of_request has already sent the error, so nothing may follow.
    if (!ctl_status_of_request(&p)) return;
    ctl_flushpkt(0);
}

// ---- opcode 8: configure ----

// Copies the text into the scanner's buffer with the newline it needs;
// false, with nothing copied, when it does not fit.
bool load_remote_text(std::span<const uint8_t> text) {
    std::size_t len = text.size();
    const bool add_newline = len > 0 && text[len - 1] != '\n';
    // Counts the text, the newline if one is missing, and the terminating NUL: five octets without
    // a newline need 5 + 1 + 1 = 7. Empty text gets no newline and becomes an empty string.
    if (len + (add_newline ? 1 : 0) + 1 > sizeof remote_config.buffer) return false;
    std::memcpy(remote_config.buffer, text.data(), len);
    if (add_newline) remote_config.buffer[len++] = '\n';
    remote_config.buffer[len] = '\0';
    // Read position, message position and error count must start at zero for each command, since
    // configure builds its reply from the last two after the run.
    remote_config.pos = 0;
    remote_config.err_pos = 0;
    remote_config.no_errors = 0;
    return true;
}

void configure(recvbuf* /*rbufp*/, int restrict_mask) {
    ctl_reply& r = ctl_cur();
    const ctl_request& rq = ctl_req();
    // The configuration belongs to the whole server, so a request that names an association is
    // refused.
    if (r.res_associd != 0) {
        ctl_error(CERR_BADVALUE);
        return;
    }
    if (restrict_mask & RES_NOMODIFY) {
        send_text("runtime configuration prohibited by restrict ... nomodify");
        if (log_sysinfo())
            msyslog_limited(config_nomodify_limit, LOG_NOTICE,
                            "runtime config from %s rejected due to nomodify restriction",
                            socktoa(r.rmt_addr));
        ++sys_restricted;
        return;
    }
    const std::span<const uint8_t> text(rq.reqpt, static_cast<std::size_t>(rq.reqend - rq.reqpt));
    if (!load_remote_text(text)) {
        // Refused before anything is copied: the scanner's buffer is smaller.
        ctl_error(CERR_BADFMT);
        return;
    }
    if (debug >= 1) mprintf("Got Remote Configuration Command: %s\n", remote_config.buffer);
    // Only a sender with the control key gets here: each change it makes is
    // logged, line for line, with no limit.
    const std::size_t shown = std::strlen(remote_config.buffer);
    // The last character, normally the newline, is left out of the log line. An empty buffer is
    // tested for, so the precision is 0 and not -1.
    msyslog(LOG_NOTICE, "%s config: %.*s", socktoa(r.rmt_addr),
            static_cast<int>(shown > 0 ? shown - 1 : 0), remote_config.buffer);

    // Takes its input from remote_config and leaves its outcome there: the error count, the
    // message text and err_pos, the length of that text, are all read below.
    config_remotely(r.rmt_addr);

    if (remote_config.no_errors == 0) {
        const int pos = std::max(remote_config.err_pos, 0);
        const int room = MAXLINE - pos;
        if (room > 1) {
            const int n = std::snprintf(remote_config.err_msg + pos, static_cast<std::size_t>(room),
                                        "Config Succeeded");
            // snprintf returns the length it wanted, not the length it stored, so the step is
            // capped at room - 1. "Config Succeeded" has 16 characters: with a room of 10 only 9
            // are stored, and err_pos moves by 9.
            if (n > 0) remote_config.err_pos = pos + std::min(n, room - 1);
        }
    }
    const int replylen = std::clamp(remote_config.err_pos, 0, MAXLINE - 1);
    ctl_putdata(remote_config.err_msg, static_cast<std::size_t>(replylen), false);
    ctl_flushpkt(0);
    if (debug >= 1) mprintf("Reply: %.*s\n", replylen, remote_config.err_msg);
    if (remote_config.no_errors > 0)
        msyslog(LOG_NOTICE, "%d error in %s config", remote_config.no_errors, socktoa(r.rmt_addr));
}

// ---- opcode 9: save the configuration ----

// The requested file name through strftime (so %Y and friends expand);
// the name as given when that gives nothing.
void saved_file_name(std::span<const uint8_t> data, char (&filename)[128]) {
    char filespec[128];
    std::size_t len = 0;
    // The request data has no terminating NUL of its own, so the copy stops at the first zero
    // octet, at the end of the data, or after 127 characters.
    while (len < data.size() && len < sizeof filespec - 1 && data[len] != 0) {
        filespec[len] = static_cast<char>(data[len]);
        ++len;
    }
    filespec[len] = '\0';
    const std::time_t now = std::time(nullptr);
    struct tm local {};
    std::size_t n = 0;
    if (localtime_r(&now, &local) != nullptr)
        n = std::strftime(filename, sizeof filename, filespec, &local);
    // strftime returns 0 when the result is empty or does not fit, and after an overflow the
    // contents of the array are unspecified. The array is therefore written afresh here.
    if (n == 0) std::snprintf(filename, sizeof filename, "%s", filespec);
}

void save_config(recvbuf* /*rbufp*/, int restrict_mask) {
    ctl_reply& r = ctl_cur();
    const ctl_request& rq = ctl_req();
    if (restrict_mask & RES_NOMODIFY) {
        send_text("saveconfig prohibited by restrict ... nomodify");
        if (log_sysinfo())
            msyslog_limited(save_nomodify_limit, LOG_NOTICE,
                            "saveconfig from %s rejected due to nomodify restriction",
                            socktoa(r.rmt_addr));
        ++sys_restricted;
        return;
    }
    if (saveconfigdir == nullptr) {
        send_text("saveconfig prohibited, no saveconfigdir configured");
        if (log_sysinfo())
            msyslog_limited(save_nodir_limit, LOG_NOTICE,
                            "saveconfig from %s rejected, no saveconfigdir", socktoa(r.rmt_addr));
        return;
    }
    if (rq.reqend == rq.reqpt) return;

    char filename[128];
    saved_file_name({rq.reqpt, static_cast<std::size_t>(rq.reqend - rq.reqpt)}, filename);
    // Tested after the strftime expansion and not on the raw request, because a conversion can
    // bring in a slash itself: %D expands to a date such as 12/31/24.
    if (std::strchr(filename, '/') != nullptr || std::strchr(filename, '\\') != nullptr) {
        send_text("saveconfig does not allow directory in filename");
        msyslog_limited(save_path_limit, LOG_NOTICE, "saveconfig with path from %s rejected",
                        socktoa(r.rmt_addr));
        return;
    }
    char fullpath[512];
    // Nothing is put between the two parts, so saveconfigdir has to end with its own separator.
    const int plen = std::snprintf(fullpath, sizeof fullpath, "%s%s", saveconfigdir, filename);
    // This value stands when the joined path is cut off: a length of 512 or more skips the save
    // and takes the failure branch below, so no file is written under a shortened name.
    int err = ENAMETOOLONG;
    if (plen > 0 && static_cast<std::size_t>(plen) < sizeof fullpath) {
        bool created = false;
        err = save_config_file(fullpath, 1, 0600, &created);
    }
    char reply[256];
    if (err != 0) {
        std::snprintf(reply, sizeof reply, "Unable to save configuration to file %s", filename);
        errno = err;
        msyslog_limited(save_failed_limit, LOG_ERR, "saveconfig %s from %s failed", filename,
                        socktoa(r.rmt_addr));
    } else {
        // The sender is told only the file name, while the log line gets the full path.
        std::snprintf(reply, sizeof reply, "Configuration saved to %s", filename);
        msyslog_limited(save_done_limit, LOG_NOTICE, "Configuration saved to %s (requested by %s)",
                        fullpath, socktoa(r.rmt_addr));
        // The longest text is 12 characters of "savedconfig=" plus 127 of name and the NUL, 140 in
        // all. The length handed to set_sys_var includes the NUL.
        char var[160];
        std::snprintf(var, sizeof var, "savedconfig=%s", filename);
        set_sys_var(var, std::strlen(var) + 1, CTL_VAR_READ);
    }
    send_text(reply);
}

// ---- encoders ----

// A numeric item, "tag=" and the value, assembled in 200 octets; every
// append is cut at the end. Numbers are written by hand: a list of many
// rows formats millions of them, and printf costs several times as much.
class item_text {
  public:
    explicit item_text(const char* tag) {
        add(tag);
        add("=");
    }
    // Copies what still fits and silently drops the rest, so n_ never passes 200. The buffer is
    // not NUL-terminated; put hands over the length instead.
    void add(std::string_view s) {
        const std::size_t take = std::min(s.size(), sizeof buf_ - n_);
        std::memcpy(buf_ + n_, s.data(), take);
        n_ += take;
    }
    // The 24 octets hold a 64-bit value in the two bases used here: at most 20 characters in
    // decimal with sign, 16 in hexadecimal. A base such as 2 would need a larger array.
    template <class T> void add_number(T v, int base = 10) {
        char tmp[24];
        const auto r = std::to_chars(tmp, tmp + sizeof tmp, v, base);
        add({tmp, static_cast<std::size_t>(r.ptr - tmp)});
    }
    // Eight hexadecimal digits, zero-filled.
    void add_hex8(uint32_t v) {
        char tmp[8];
        // Fills from the right, taking the lowest four bits each time, so 0x1F gives 0000001f. The
        // leading zeros matter in ctl_putts, where the fraction is read by position.
        for (int i = 7; i >= 0; --i, v >>= 4)
            tmp[i] = "0123456789abcdef"[v & 0xf];
        add({tmp, sizeof tmp});
    }
    void put() const { ctl_putdata(buf_, n_, false); }

  private:
    char buf_[200];
    std::size_t n_ = 0;
};

// "tag", or "tag=" and the data (in quotes when asked), in 512 octets.
void put_string(const char* tag, const char* data, std::size_t len, bool quoted) {
    char buffer[512];
    std::size_t n = 0;
    auto add = [&](const char* s, std::size_t l) {
        const std::size_t room = sizeof buffer - n;
        const std::size_t take = std::min(l, room);
        std::memcpy(buffer + n, s, take);
        n += take;
    };
    add(tag, std::strlen(tag));
    // Empty data gives the bare tag with neither "=" nor quotes.
    if (len > 0) {
        add("=", 1);
        if (quoted) {
            // The closing quote always fits: the data is cut for it.
            add("\"", 1);
            // One octet is held back for the closing quote. With a tag of 3 characters n is 5 here
            // and the room 507, so at most 506 octets of data go in and the quote becomes octet
            // 512.
            const std::size_t room = sizeof buffer - n;
            add(data, std::min(len, room > 0 ? room - 1 : 0));
            add("\"", 1);
        } else {
            add(data, len);
        }
    }
    ctl_putdata(buffer, n, false);
}

} // namespace

// ---- the reply ----

ctl_reply& ctl_cur() {
    return *current_reply;
}

ctl_request& ctl_req() {
    return request;
}

// Remembers the previous reply and puts it back on destruction, so scopes can nest: a trap message
// can be built in the middle of a request's reply, and an early return still restores the pointer.
// Scopes must end in the reverse order of their start.
ctl_reply_scope::ctl_reply_scope(ctl_reply& r) : saved_(current_reply) {
    current_reply = &r;
}

ctl_reply_scope::~ctl_reply_scope() {
    current_reply = saved_;
}

void ctl_error(uint8_t errcode) {
    // Sends a complete reply of its own: a header whose status field carries the error code, with
    // count and offset 0. Data still pending in the reply is not sent. The header and any MAC are
    // written into the same packet buffer, so a handler should stop after this call.
    ctl_reply& r = ctl_cur();
    ++numctlerrors;
    if (debug > 2) mprintf("sending control error %u\n", errcode);
    write_header(r, CTL_LI_VN_MODE(sys_leap, r.res_version),
                 static_cast<uint8_t>(CTL_RESPONSE | CTL_ERROR | r.res_opcode), r.res_sequence,
                 CTL_ERROR_STATUS(errcode), 0, 0);
    if (r.res_authenticate && sys_authenticate) {
        const std::size_t maclen = authencrypt(r.res_keyid, std::span(r.rpkt), CTL_HEADER_LEN);
        send_message(r, r.rmt_addr, r.lcl_inter, TTL_ERROR_MAC, CTL_HEADER_LEN + maclen);
    } else {
        send_message(r, r.rmt_addr, r.lcl_inter, TTL_ERROR, CTL_HEADER_LEN);
    }
}

void ctl_flushpkt(uint8_t more) {
    ctl_reply& r = ctl_cur();
    // Only the last fragment of a text reply gets the closing line end, and only if there is room.
    // Binary replies never set datanotbinflag, so they go out unchanged.
    if (!more && r.datanotbinflag && ctl_text_has_room_for_crlf(r.datalen)) {
        data_area(r)[r.datalen++] = '\r';
        data_area(r)[r.datalen++] = '\n';
    }
    const std::size_t dlen = r.datalen;
    // The packet is padded with zeros, but the count field below keeps the unpadded length, which
    // tells the receiver where the data ends. Clearing the padding also keeps octets of an earlier
    // fragment out of the packet.
    std::size_t sendlen = ctl_padded_len(dlen);
    std::memset(data_area(r) + dlen, 0, sendlen - CTL_HEADER_LEN - dlen);
    const auto op = static_cast<uint8_t>(CTL_RESPONSE | more | r.res_opcode);
    const auto count = static_cast<uint16_t>(dlen);
    const auto offset = static_cast<uint16_t>(r.res_offset);

    if (r.res_async) {
        // Each trap in use gets the same data under its own version and sequence number, so the
        // header is rewritten for every receiver while the data stays in place. These messages
        // carry no MAC.
        for (ctl_trap& tr : ctl_traps) {
            if (!(tr.tr_flags & TRAP_INUSE)) continue;
            write_header(r, CTL_LI_VN_MODE(sys_leap, tr.tr_version), op, tr.tr_sequence,
                         r.res_status, offset, count);
            send_message(r, &tr.tr_addr, tr.tr_localaddr, TTL_TRAP, sendlen);
            // Stepped only after the last fragment, so all fragments of one event share a sequence
            // number and can be put together again.
            if (!more) ++tr.tr_sequence;
            ++numasyncmsgs;
        }
    } else {
        write_header(r, CTL_LI_VN_MODE(sys_leap, r.res_version), op, r.res_sequence, r.res_status,
                     offset, count);
        if (r.res_authenticate && sys_authenticate) {
            // The length up to the MAC can be larger than the padded packet. The gap is zeroed
            // before authencrypt runs, because the MAC covers those octets too.
            const std::size_t totlen = ctl_auth_len(dlen);
            std::memset(r.rpkt + sendlen, 0, totlen - sendlen);
            const std::size_t maclen = authencrypt(r.res_keyid, std::span(r.rpkt), totlen);
            send_message(r, r.rmt_addr, r.lcl_inter, TTL_REPLY_MAC, totlen + maclen);
        } else {
            send_message(r, r.rmt_addr, r.lcl_inter, TTL_REPLY, sendlen);
        }
        if (more)
            ++numctlfrags;
        else
            ++numctlresponses;
    }
    ++r.res_frags;
    // Counts data octets without padding: after fragments of 400 and 100 octets the next one
    // starts at offset 500. Only datalen is reset; datalinelen runs on, since a text line may
    // continue across fragments.
    r.res_offset += static_cast<uint32_t>(dlen);
    r.datalen = 0;
}

void ctl_putdata(const char* dp, std::size_t dlen, bool bin) {
    // Text items are joined by a comma and then a space or a line break: after "a=1", adding "b=2"
    // gives "a=1, b=2". The first item of a fragment gets no separator, and binary data never
    // does. Nothing reaches the network until a fragment fills up or the caller flushes.
    ctl_reply& r = ctl_cur();
    std::size_t overhead = 0;
    if (!bin) {
        r.datanotbinflag = true;
        // Allows for the longest separator, a comma with CR and LF, when deciding whether the item
        // still fits the fragment.
        overhead = 3;
        if (r.datalen != 0) {
            append_data(r, ",", 1);
            ++r.datalinelen;
            if (ctl_text_breaks_line(r.datalinelen, dlen)) {
                append_data(r, "\r\n", 2);
                r.datalinelen = 0;
            } else {
                append_data(r, " ", 1);
                ++r.datalinelen;
            }
        }
    }
    // An item goes whole into one fragment when it fits one; the
    // separator just written stays at the end of the earlier fragment.
    if (r.datalen != 0 && r.datalen + dlen + overhead > CTL_MAX_DATA_LEN) ctl_flushpkt(CTL_MORE);
    append_data(r, dp, dlen);
    r.datalinelen += dlen;
}

void ctl_putstr(const char* tag, const char* data, std::size_t len) {
    put_string(tag, data, len, true);
}

void ctl_putunqstr(const char* tag, const char* data, std::size_t len) {
    put_string(tag, data, len, false);
}

void ctl_putdblf(const char* tag, const char* fmt, double d) {
    char value[200];
    // fmt is one of the few formats above, never request data.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::snprintf(value, sizeof value, fmt, d);
#pragma GCC diagnostic pop
    item_text t(tag);
    t.add(value);
    t.put();
}

void ctl_putuint(const char* tag, unsigned long uval) {
    item_text t(tag);
    t.add_number(uval);
    t.put();
}

void ctl_putint(const char* tag, long ival) {
    item_text t(tag);
    t.add_number(ival);
    t.put();
}

void ctl_puthex(const char* tag, unsigned long uval) {
    item_text t(tag);
    t.add("0x");
    t.add_number(uval, 16);
    t.put();
}

void ctl_putts(const char* tag, const lfp* ts) {
    item_text t(tag);
    t.add("0x");
    t.add_hex8(ts->seconds);
    t.add(".");
    t.add_hex8(ts->fraction);
    t.put();
}

void ctl_putfs(const char* tag, uint32_t uval) {
    // Turns NTP seconds, counted from 1900, into Unix time. For 3913056000 the result is
    // 1704067200, printed as 202401010000 in UTC. The subtraction is done in time_t, so a stamp
    // before 1970 becomes negative instead of wrapping around.
    const std::time_t fstamp = static_cast<std::time_t>(uval) - static_cast<std::time_t>(JAN_1970);
    struct tm tmv {};
    if (gmtime_r(&fstamp, &tmv) == nullptr) return;
    char value[64];
    std::snprintf(value, sizeof value, "%04d%02d%02d%02d%02d", tmv.tm_year + 1900, tmv.tm_mon + 1,
                  tmv.tm_mday, tmv.tm_hour, tmv.tm_min);
    item_text t(tag);
    t.add(value);
    t.put();
}

void ctl_putadr(const char* tag, uint32_t addr32, const sockaddr_u* addr) {
    item_text t(tag);
    t.add(addr != nullptr ? socktoa(addr) : numtoa(addr32));
    t.put();
}

void ctl_putrefid(const char* tag, uint32_t refid) {
    char text[5];
    const std::size_t chars = refid_chars(refid, text);
    char buffer[16 + 1];
    int n = std::snprintf(buffer, sizeof buffer, "%s=", tag);
    if (n < 0) return;
    // The buffer holds 16 characters of tag, "=" and id together. A long tag is cut first, and the
    // id then gets only the room that is left. The length is passed along, so the copied id needs
    // no NUL.
    std::size_t len = std::min(static_cast<std::size_t>(n), sizeof buffer - 1);
    const std::size_t room = std::min(chars, sizeof buffer - 1 - len);
    std::memcpy(buffer + len, text, room);
    ctl_putdata(buffer, len + room, false);
}

void ctl_putarray(const char* tag, const double* arr, int start) {
    char buffer[200];
    int n = std::snprintf(buffer, sizeof buffer, "%s=", tag);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof buffer) return;
    std::size_t len = static_cast<std::size_t>(n);
    // Walks the ring backwards from the slot before start, wraps from 0 to the top, and prints
    // slot start last. With 8 slots and start 3 the order is 2, 1, 0, 7, 6, 5, 4, 3. The start
    // must lie between 0 and NTP_SHIFT - 1, or the loop would never meet it again. Values are
    // scaled by 1000, so 0.0125 prints as 12.50.
    int i = start;
    do {
        if (i == 0) i = NTP_SHIFT;
        --i;
        const int m = std::snprintf(buffer + len, sizeof buffer - len, " %.2f", arr[i] * 1e3);
        if (m < 0) break;
        len = std::min(len + static_cast<std::size_t>(m), sizeof buffer - 1);
    } while (i != start);
    ctl_putdata(buffer, len, false);
}

// ---- request items ----

const ctl_var* ctl_getitem(const ctl_var* var_list, char** data) {
    // A null result means the request text is used up or a value was too long, in which case the
    // error reply is already sent. A row with CTL_VAR_EOV means text is left but no name matched,
    // or no list was given; the text is then not consumed, so another list can be tried. `*data`
    // is set only on a match and points to a buffer that the next match overwrites.
    static const ctl_var eol{0, CTL_VAR_EOV, nullptr};
    ctl_request& rq = ctl_req();
    auto is_space = [](uint8_t c) { return std::isspace(c) != 0; };
    while (rq.reqpt < rq.reqend && (*rq.reqpt == ',' || is_space(*rq.reqpt)))
        ++rq.reqpt;
    if (rq.reqpt >= rq.reqend) return nullptr;
    if (var_list == nullptr) return &eol;

    const ctl_var* v = var_list;
    for (; !(v->flags & CTL_VAR_EOV); ++v) {
        if ((v->flags & CTL_VAR_PADDING) || v->text == nullptr) continue;
        // The text of a row may be "name=value"; only the part before "=" is compared.
        const std::size_t nlen = std::strcspn(v->text, "=");
        if (static_cast<std::size_t>(rq.reqend - rq.reqpt) < nlen ||
            std::memcmp(rq.reqpt, v->text, nlen) != 0)
            continue;
        const uint8_t* cp = rq.reqpt + nlen;
        while (cp < rq.reqend && is_space(*cp))
            ++cp;
        // A name without "=" is a valid item and yields an empty string.
        if (cp == rq.reqend || *cp == ',') {
            getitem_value[0] = '\0';
            *data = getitem_value;
            rq.reqpt = cp < rq.reqend ? cp + 1 : cp;
            return v;
        }
        // The comparison above only proves a common beginning. For the request "leapsec=1" a row
        // "leap" matches four characters, but the next one is "s", so the search goes on to later
        // rows.
        if (*cp != '=') continue;
        ++cp;
        while (cp < rq.reqend && is_space(*cp))
            ++cp;
        const uint8_t* start = cp;
        while (cp < rq.reqend && *cp != ',')
            ++cp;
        const std::size_t vlen = static_cast<std::size_t>(cp - start);
        // One octet is kept for the NUL, so a value may have at most 127 octets, trailing blanks
        // included.
        if (vlen >= sizeof getitem_value) {
            ctl_error(CERR_BADFMT);
            ++numctlbadpkts;
            if ((ntp_syslogmask & NLOG_SYSEVENT) && quiet_until <= current_time) {
                // No further warning is logged for the next 300 seconds of current_time, while the
                // error reply and the counter apply to each such request.
                quiet_until = static_cast<uint32_t>(current_time) + 300;
                const sockaddr_u* src = &rq.rbufp->recv_srcadr;
                msyslog_limited(exploit_limit, LOG_WARNING,
                                "Possible 'quordx' exploit from %s#%u (possibly spoofed)",
                                socktoa(src), static_cast<unsigned>(sockaddr_port(src)));
            }
            return nullptr;
        }
        std::memcpy(getitem_value, start, vlen);
        std::size_t end = vlen;
        // Blanks before the value were skipped above, and those after it go here: "a = 12 ,b"
        // copies "12 " and returns "12".
        while (end > 0 && is_space(static_cast<uint8_t>(getitem_value[end - 1])))
            --end;
        getitem_value[end] = '\0';
        *data = getitem_value;
        // Steps over the comma, so the next call starts at the following item.
        rq.reqpt = cp < rq.reqend ? cp + 1 : cp;
        return v;
    }
    return v; // the end row: no name matched here
}

// ---- status words ----

bool ctl_status_of_request(peer** pp) {
    ctl_reply& r = ctl_cur();
    *pp = nullptr;
    // Association 0 stands for the server itself: the result is true with `*pp` left null, so
    // callers must test the pointer before using it. A false result means the error reply has been
    // sent and the caller should just return.
    if (r.res_associd == 0) {
        r.res_status = ctlsysstatus();
        return true;
    }
    *pp = findpeerbyassoc(r.res_associd);
    if (*pp == nullptr) {
        ctl_error(CERR_BADASSOC);
        return false;
    }
    r.res_status = ctlpeerstatus(*pp);
    return true;
}

uint16_t ctlsysstatus() {
    // Stays 0 without a system peer or with a clock type beyond the table. A non-zero sstclktype
    // of the peer takes precedence over the table.
    unsigned source = 0;
    if (sys_peer != nullptr) {
        if (sys_peer->sstclktype != 0)
            source = sys_peer->sstclktype;
        else if (sys_peer->clock_type < sizeof clocktypes)
            source = clocktypes[sys_peer->clock_type];
    }
    return CTL_SYS_STATUS(sys_leap, source, ctl_sys_num_events, ctl_sys_last_event);
}

uint16_t ctlpeerstatus(peer* p) {
    // The selection code is masked so that it cannot spill into the flag bits added below.
    // AUTHENABLE says only that a key is set, AUTHENTIC that FLAG_AUTHENTIC is present, so the
    // first can appear without the second.
    unsigned status = p->candidate & CTL_PST_SEL_MASK;
    if (p->assoc_flags & FLAG_CONFIG) status |= CTL_PST_CONFIG;
    if (p->keyid != 0) status |= CTL_PST_AUTHENABLE;
    if (p->assoc_flags & FLAG_AUTHENTIC) status |= CTL_PST_AUTHENTIC;
    if (p->reach != 0) status |= CTL_PST_REACH;
    if (p->cast_flags & (MDF_MCAST | MDF_BCAST | MDF_POOL | MDF_ACAST)) status |= CTL_PST_BCAST;
    return CTL_PEER_STATUS(status, p->num_events, p->last_event);
}

uint16_t ctlclkstatus(const clock_stat* cs) {
    return CTL_CLK_STATUS(cs->event_count, cs->status);
}

// ---- entry points ----

void ctl_clr_stats() {
    // Keeps the moment of the reset, so that the counters can be read as totals since then. A new
    // counter has to be added to this list too, or it will survive a reset.
    ctltimereset = static_cast<uint32_t>(current_time);
    numctlreq = 0;
    numctlbadpkts = 0;
    numctlresponses = 0;
    numctlfrags = 0;
    numctlerrors = 0;
    numctltooshort = 0;
    numctlinputresp = 0;
    numctlinputfrag = 0;
    numctlinputerr = 0;
    numctlbadoffset = 0;
    numctlbadversion = 0;
    numctldatatooshort = 0;
    numctlbadop = 0;
    numasyncmsgs = 0;
}

void init_control() {
    uname(&utsnamebuf);
    ctl_clr_stats();
    ctl_auth_keyid = 0;
    ctl_sys_last_event = EVNT_UNSPEC;
    ctl_sys_num_events = 0;
    // Drops any reply or request state left from before, and points current_reply back at the
    // request's own record.
    request_reply = ctl_reply{};
    current_reply = &request_reply;
    request = ctl_request{};
    quiet_until = 0;
    init_control_traps();
    init_control_vars();
    init_control_mru();
}

void process_control(recvbuf* rbufp, int restrict_mask) {
    ++numctlreq;
    // A negative length becomes 0 and one above the buffer size is cut, so the span stays within
    // recv_buffer.
    const std::size_t len =
        static_cast<std::size_t>(std::clamp(rbufp->recv_length, 0, static_cast<int>(RX_BUFF_SIZE)));
    const std::span<const uint8_t> d(rbufp->recv_buffer, len);
    if (!acceptable_header(d)) return;

    const ctl_frame_result fr = ctl_frame_parse(d);
    ctl_reply& r = request_reply;
    // Done before the frame error is looked at, because the error reply needs the opcode,
    // sequence, version and sender address from here.
    start_reply(r, fr.frame.header, rbufp);
    const ctl_reply_scope scope(r);
    // The text pointers stay null until the frame is known to be sound. From then on they point
    // straight into the receive buffer, and ctl_getitem moves reqpt forward as it takes items.
    request = ctl_request{rbufp, nullptr, nullptr};
    if (fr.error != ctl_frame_error::none) {
        ++numctldatatooshort;
        ctl_error(CERR_BADFMT);
        return;
    }
    check_mac(r, d, fr.frame);
    request.reqpt = fr.frame.data.data();
    request.reqend = fr.frame.data.data() + fr.frame.data.size();

    const ctl_proc* cc = find_opcode(r.res_opcode);
    if (cc == nullptr) {
        ++numctlbadop;
        ctl_error(CERR_BADOP);
        return;
    }
    // Both tests are needed. A MAC that fails to verify leaves res_keyid at 0, which would equal a
    // ctl_auth_keyid still at its initial 0; res_authokay keeps that case out. The second test
    // refuses keys that are trusted but are not the control key.
    if (cc->flags == AUTH && (!r.res_authokay || r.res_keyid != ctl_auth_keyid)) {
        ctl_error(CERR_PERMISSION);
        return;
    }
    if (debug > 1) mprintf("handling control opcode %d\n", r.res_opcode);
    cc->handler(rbufp, restrict_mask);
}
