// The counter and summary displays: a fixed table of daemon variables per
// command, printed as label and value.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "quor/control_message.h"
#include "quor/status_text.h"
#include "quor/textconv.h"
#include "quorquery.h"

namespace quorquery {

namespace {

// Kinds of value.
constexpr std::uint8_t VDC_STR = 1;  // text
constexpr std::uint8_t VDC_ADP = 4;  // address and port: stem + "adr" and stem + "port"
constexpr std::uint8_t VDC_ADD = 6;  // address
constexpr std::uint8_t VDC_LFP = 7;  // time stamp
constexpr std::uint8_t VDC_MODE = 8; // association mode
constexpr std::uint8_t VDC_2BIT = 9; // leap bits

} // namespace

// Each row gives the variable's name, its label and its kind. The null tag at the end is what
// stops the loops over the table, so it must stay last. Rows print in table order, whatever order
// the reply has, and the labels are padded to one width so that the values line up.
const vdc_entry sysstats_vdc[] = {
    {"ss_uptime", "uptime:               ", VDC_STR},
    {"ss_reset", "sysstats reset:       ", VDC_STR},
    {"ss_received", "packets received:     ", VDC_STR},
    {"ss_thisver", "current version:      ", VDC_STR},
    {"ss_oldver", "older version:        ", VDC_STR},
    {"ss_badformat", "bad length or format: ", VDC_STR},
    {"ss_badauth", "authentication failed:", VDC_STR},
    {"ss_declined", "declined:             ", VDC_STR},
    {"ss_restricted", "restricted:           ", VDC_STR},
    {"ss_limited", "rate limited:         ", VDC_STR},
    {"ss_kodsent", "KoD responses:        ", VDC_STR},
    {"ss_processed", "processed for time:   ", VDC_STR},
    {nullptr, nullptr, 0},
};

// The table with the most kinds: the address and the time stamp are decoded as they arrive, while
// the mode and the leap bits are kept as text and turned into words or bits when printed.
const vdc_entry sysinfo_vdc[] = {
    {"peeradr", "system peer:      ", VDC_ADD},
    {"peermode", "system peer mode: ", VDC_MODE},
    {"leap", "leap indicator:   ", VDC_2BIT},
    {"stratum", "stratum:          ", VDC_STR},
    {"precision", "log2 precision:   ", VDC_STR},
    {"rootdelay", "root delay:       ", VDC_STR},
    {"rootdisp", "root dispersion:  ", VDC_STR},
    {"refid", "reference ID:     ", VDC_STR},
    {"reftime", "reference time:   ", VDC_LFP},
    {"sys_jitter", "system jitter:    ", VDC_STR},
    {"clk_jitter", "clock jitter:     ", VDC_STR},
    {"clk_wander", "clock wander:     ", VDC_STR},
    {"bcastdelay", "broadcast delay:  ", VDC_STR},
    {"authdelay", "symm. auth. delay:", VDC_STR},
    {nullptr, nullptr, 0},
};

// All rows are text, so the values appear as the daemon worded them, without a conversion or a
// unit added here.
const vdc_entry kerninfo_vdc[] = {
    {"koffset", "pll offset:          ", VDC_STR},
    {"kfreq", "pll frequency:       ", VDC_STR},
    {"kmaxerr", "maximum error:       ", VDC_STR},
    {"kesterr", "estimated error:     ", VDC_STR},
    {"kstflags", "kernel status:       ", VDC_STR},
    {"ktimeconst", "pll time constant:   ", VDC_STR},
    {"kprecis", "precision:           ", VDC_STR},
    {"kfreqtol", "frequency tolerance: ", VDC_STR},
    {"kppsfreq", "pps frequency:       ", VDC_STR},
    {"kppsstab", "pps stability:       ", VDC_STR},
    {"kppsjitter", "pps jitter:          ", VDC_STR},
    {"kppscalibdur", "calibration interval ", VDC_STR},
    {"kppscalibs", "calibration cycles:  ", VDC_STR},
    {"kppsjitexc", "jitter exceeded:     ", VDC_STR},
    {"kppsstbexc", "stability exceeded:  ", VDC_STR},
    {"kppscaliberrs", "calibration errors:  ", VDC_STR},
    {nullptr, nullptr, 0},
};

// Labels are padded to this table's own width, which differs from that of the other tables; a
// longer label means padding the rest again.
const vdc_entry monstats_vdc[] = {
    {"mru_enabled", "enabled:            ", VDC_STR},
    {"mru_depth", "addresses:          ", VDC_STR},
    {"mru_deepest", "peak addresses:     ", VDC_STR},
    {"mru_maxdepth", "maximum addresses:  ", VDC_STR},
    {"mru_mindepth", "reclaim above count:", VDC_STR},
    {"mru_maxage", "reclaim older than: ", VDC_STR},
    {"mru_mem", "kilobytes:          ", VDC_STR},
    {"mru_maxmem", "maximum kilobytes:  ", VDC_STR},
    {nullptr, nullptr, 0},
};

const vdc_entry iostats_vdc[] = {
    {"iostats_reset", "time since reset:     ", VDC_STR},
    {"total_rbuf", "receive buffers:      ", VDC_STR},
    {"free_rbuf", "free receive buffers: ", VDC_STR},
    {"used_rbuf", "used receive buffers: ", VDC_STR},
    {"rbuf_lowater", "low water refills:    ", VDC_STR},
    {"io_dropped", "dropped packets:      ", VDC_STR},
    {"io_ignored", "ignored packets:      ", VDC_STR},
    {"io_received", "received packets:     ", VDC_STR},
    {"io_sent", "packets sent:         ", VDC_STR},
    {"io_sendfailed", "packet send failures: ", VDC_STR},
    {"io_wakeups", "input wakeups:        ", VDC_STR},
    {"io_goodwakeups", "useful input wakeups: ", VDC_STR},
    {nullptr, nullptr, 0},
};

const vdc_entry timerstats_vdc[] = {
    {"timerstats_reset", "time since reset:  ", VDC_STR},
    {"timer_overruns", "timer overruns:    ", VDC_STR},
    {"timer_xmts", "calls to transmit: ", VDC_STR},
    {nullptr, nullptr, 0},
};

const vdc_entry authinfo_vdc[] = {
    {"authreset", "time since reset:", VDC_STR},
    {"authkeys", "stored keys:     ", VDC_STR},
    {"authfreek", "free keys:       ", VDC_STR},
    {"authklookups", "key lookups:     ", VDC_STR},
    {"authknotfound", "keys not found:  ", VDC_STR},
    {"authkuncached", "uncached keys:   ", VDC_STR},
    {"authkexpired", "expired keys:    ", VDC_STR},
    {"authencrypts", "encryptions:     ", VDC_STR},
    {"authdecrypts", "decryptions:     ", VDC_STR},
    {nullptr, nullptr, 0},
};

// src and dst are stems, not variable names: each stands for two variables, such as srcadr and
// srcport, which are joined into one printed row.
const vdc_entry pstats_vdc[] = {
    {"src", "remote host:         ", VDC_ADP},
    {"dst", "local address:       ", VDC_ADP},
    {"timerec", "time last received:  ", VDC_STR},
    {"timer", "time until next send:", VDC_STR},
    {"timereach", "reachability change: ", VDC_STR},
    {"sent", "packets sent:        ", VDC_STR},
    {"received", "packets received:    ", VDC_STR},
    {"badauth", "bad authentication:  ", VDC_STR},
    {"bogusorg", "bogus origin:        ", VDC_STR},
    {"oldpkt", "duplicate:           ", VDC_STR},
    {"seldisp", "bad dispersion:      ", VDC_STR},
    {"selbroken", "bad reference time:  ", VDC_STR},
    {"candidate", "candidate order:     ", VDC_STR},
    {nullptr, nullptr, 0},
};

namespace {

// What one row received.
struct vdc_value {
    bool have = false;
    std::string text;
    lfp lfp_value{};
    // Zeroed at the start, so that a port of 0 can mean that no port has arrived yet.
    sockaddr_u addr{};
};

// Makes daemon text printable before it reaches the output. The buffer allows four characters for
// each input byte and one for the terminator, so 10 bytes get 41. It starts out zeroed, so empty
// text has its terminator in any case.
std::string visible(const std::string& s) {
    std::vector<char> buf(4 * s.size() + 1);
    atoascii(s.c_str(), s.size(), buf.data(), buf.size());
    return buf.data();
}

// Converts one received value into the row's slot. It relies on matches having paired name with
// row; if a variable comes twice, the later usable value replaces the earlier one.
void store(const vdc_entry& row, vdc_value& v, const char* name, const char* value) {
    switch (row.type) {
    case VDC_STR: {
        std::size_t len = std::strlen(value);
        // One pair of enclosing quotes is removed. The length test matters for a lone quote
        // character, which would pass as both opening and closing quote and make len - 2 wrap
        // around.
        if (len >= 2 && value[0] == '"' && value[len - 1] == '"')
            v.text.assign(value + 1, len - 2);
        else
            v.text = value;
        v.have = true;
        break;
    }
    case VDC_ADP: {
        const std::size_t stem = std::strlen(row.tag);
        // matches has made sure that name begins with the stem, so name + stem points at the
        // suffix.
        if (std::strcmp(name + stem, "adr") == 0) {
            const std::uint16_t port = v.addr.sa4.sin_port; // a port that came first stays
            if (!decode_addr(value, &v.addr)) {
                std::fprintf(stderr, "malformed %s=%s\n", row.tag, value);
                break;
            }
            // sin_port is in network byte order, hence the ntohs before the port is put back into
            // the newly decoded address.
            if (port != 0) set_port(&v.addr, ntohs(port));
            v.have = true;
        } else {
            unsigned long port = 0;
            // A port alone does not set have, so without an address the row is left out. A port
            // that is no number or is above 65535 is ignored, and the address is shown without it.
            if (atouint(value, &port) && port <= 0xffff) set_port(&v.addr, port);
        }
        break;
    }
    case VDC_ADD:
        if (!decode_addr(value, &v.addr)) {
            std::fprintf(stderr, "malformed %s=%s\n", name, value);
            break;
        }
        v.have = true;
        break;
    case VDC_LFP:
        // A time stamp that cannot be decoded leaves the row out without a message, unlike a
        // malformed address.
        if (decodets(value, &v.lfp_value)) v.have = true;
        break;
    case VDC_MODE:
    case VDC_2BIT:
        // Kept as text, so that a value that turns out not to be a number can still be shown as it
        // came.
        v.text = value;
        v.have = true;
        break;
    default:
        break;
    }
}

// Plain rows need the whole name to be equal. An address and port row with the stem src takes
// srcadr and srcport, but neither src nor srchost. The strncmp runs first, so name + stem is
// looked at only when name is at least that long.
bool matches(const vdc_entry& row, const char* name) {
    if (row.type != VDC_ADP) return std::strcmp(row.tag, name) == 0;
    const std::size_t stem = std::strlen(row.tag);
    return std::strncmp(row.tag, name, stem) == 0 &&
           (std::strcmp(name + stem, "adr") == 0 || std::strcmp(name + stem, "port") == 0);
}

} // namespace

// Works in two passes: the reply is first sorted into one slot per table row, then the slots are
// printed. That makes the output independent of the order of the variables, and lets an address
// and its port meet in one row.
void display_vdc(associd_t associd, const vdc_entry* table, bool decodestatus,
                 std::uint16_t rstatus, std::size_t rsize, const char* rdata, FILE* fp) {
    std::size_t rows = 0;
    while (table[rows].tag != nullptr)
        ++rows;
    // Runs parallel to the table: values[i] belongs to table[i], and the closing null row has no
    // slot.
    std::vector<vdc_value> values(rows);

    char* name = nullptr;
    char* value = nullptr;
    // nextvar moves rdata and rsize forward through the reply; both are this function's own
    // copies, so the caller's stay as they were.
    while (nextvar(&rsize, &rdata, &name, &value)) {
        // A name that comes without a value counts as not sent.
        if (value == nullptr) continue;
        for (std::size_t i = 0; i < rows; ++i) {
            if (matches(table[i], name)) {
                store(table[i], values[i], name, value);
                // A variable goes to the first row that matches it, so a second row with the same
                // tag would stay empty.
                break;
            }
        }
    }

    // Association 0 is the daemon itself, so its status word is read as a system status and that
    // of other associations as a peer status.
    if (decodestatus)
        std::fprintf(fp, "associd=%u status=%04x %s,\n", associd, rstatus,
                     statustoa(associd != 0 ? TYPE_PEER : TYPE_SYS, rstatus));

    for (std::size_t i = 0; i < rows; ++i) {
        const vdc_entry& row = table[i];
        const vdc_value& v = values[i];
        // A variable the daemon did not send leaves its row out.
        if (!v.have) {
            // store never sets have for a kind it does not know, so such a row always ends up
            // here; this test tells it from one that merely got no value.
            if (row.type != VDC_STR && row.type != VDC_ADP && row.type != VDC_ADD &&
                row.type != VDC_LFP && row.type != VDC_MODE && row.type != VDC_2BIT)
                std::fprintf(stderr, "unexpected vdc type %d for %s\n", row.type, row.tag);
            continue;
        }
        long n = 0;
        switch (row.type) {
        case VDC_STR:
            std::fprintf(fp, "%s  %s\n", row.display, visible(v.text).c_str());
            break;
        case VDC_ADP:
        case VDC_ADD:
            std::fprintf(fp, "%s  %s\n", row.display, nntohostp(&v.addr));
            break;
        case VDC_LFP:
            std::fprintf(fp, "%s  %s\n", row.display, prettydate(&v.lfp_value));
            break;
        case VDC_MODE:
            // The sign is tested before the cast, since a negative number would become a huge
            // size_t.
            if (decodeint(v.text.c_str(), &n) && n >= 0)
                std::fprintf(fp, "%s  %s\n", row.display, modetoa(std::size_t(n)));
            else
                std::fprintf(fp, "%s  %s\n", row.display, visible(v.text).c_str());
            break;
        case VDC_2BIT: {
            static const char* const bits[] = {"00", "01", "10", "11"};
            // The result is always 0 to 3, so the index stays inside bits: % keeps the sign in
            // C++, so -1 gives -1, then 3, which is "11", and 5 gives 1, which is "01".
            if (decodeint(v.text.c_str(), &n))
                std::fprintf(fp, "%s  %s\n", row.display, bits[((n % 4) + 4) % 4]);
            else
                std::fprintf(fp, "%s  %s\n", row.display, visible(v.text).c_str());
            break;
        }
        default:
            std::fprintf(stderr, "unexpected vdc type %d for %s\n", row.type, row.tag);
            break;
        }
    }
}

// Asks for just the variables the table names and prints the reply through the same table, so a
// new row needs no other change for its value to be requested and shown.
void collect_display_vdc(associd_t associd, const vdc_entry* table, bool decodestatus, FILE* fp) {
    temp_varlist list;
    for (const vdc_entry* row = table; row->tag != nullptr; ++row) {
        if (row->type == VDC_ADP) {
            // Both halves are asked for by name, as the stem itself is not a variable: src becomes
            // srcadr and srcport.
            for (const char* suffix : {"adr", "port"}) {
                char tagbuf[64];
                std::snprintf(tagbuf, sizeof tagbuf, "%s%s", row->tag, suffix);
                doaddvlist(list, tagbuf);
            }
        } else {
            doaddvlist(list, row->tag);
        }
    }
    std::uint16_t rstatus = 0;
    std::size_t rsize = 0;
    const char* rdata = nullptr;
    const int res = doquerylist(list, CTL_OP_READVAR, associd, false, &rstatus, &rsize, &rdata);
    // Cleared before the result is looked at, so the list is emptied on failure too.
    doclearvlist(list);
    // Nothing is printed here after a failed query, and rdata is not used.
    if (res != 0) return;
    display_vdc(associd, table, decodestatus, rstatus, rsize, rdata, fp);
}

void sysstats(parsed_cmd* pcmd, FILE* fp) {
    (void)pcmd;
    // Association 0 addresses the daemon rather than one of its peers; false leaves out the status
    // line.
    collect_display_vdc(0, sysstats_vdc, false, fp);
}

void sysinfo(parsed_cmd* pcmd, FILE* fp) {
    (void)pcmd;
    // Here the status line is asked for, so the system status word comes before the rows.
    collect_display_vdc(0, sysinfo_vdc, true, fp);
}

void kerninfo(parsed_cmd* pcmd, FILE* fp) {
    (void)pcmd;
    collect_display_vdc(0, kerninfo_vdc, true, fp);
}

void monstats(parsed_cmd* pcmd, FILE* fp) {
    (void)pcmd;
    collect_display_vdc(0, monstats_vdc, false, fp);
}

void iostats(parsed_cmd* pcmd, FILE* fp) {
    (void)pcmd;
    collect_display_vdc(0, iostats_vdc, false, fp);
}

void timerstats(parsed_cmd* pcmd, FILE* fp) {
    (void)pcmd;
    collect_display_vdc(0, timerstats_vdc, false, fp);
}

void authinfo(parsed_cmd* pcmd, FILE* fp) {
    (void)pcmd;
    collect_display_vdc(0, authinfo_vdc, false, fp);
}

void pstats(parsed_cmd* pcmd, FILE* fp) {
    const associd_t associd = checkassocid(pcmd->argval[0].uval);
    // Zero means that the id was not accepted. Going on with it would query the daemon's own
    // variables, because 0 is the system association.
    if (associd == 0) return;
    collect_display_vdc(associd, pstats_vdc, true, fp);
}

} // namespace quorquery
