// The daemon's ordered lists: the interfaces it uses (ifstats) and its
// access restrictions (reslist). Each row arrives as items named
// "field.N"; a row is printed once all its fields are in, and rows must
// come in ascending order.
#include <cstdio>
#include <cstring>
#include <string>

#include "quor/control_message.h"
#include "quor/globals.h"
#include "quor/textconv.h"
#include "quorquery.h"

namespace quorquery {

namespace {

constexpr int IFSTATS_FIELDS = 12;
constexpr int RESLIST_FIELDS = 4;

// "%d": an optional sign and decimal digits that fit an int.
bool decode_int(const char* v, int* out) {
    long l = 0;
    if (!atoint(v, &l) || l < -2147483647L - 1 || l > 2147483647L) return false;
    *out = int(l);
    return true;
}

// "0x" and hexadecimal digits that fit 32 bits.
bool decode_hex(const char* v, std::uint32_t* out) {
    unsigned long u = 0;
    if (v[0] != '0' || (v[1] != 'x' && v[1] != 'X') || !hextoint(v + 2, &u) || u > 0xffffffffUL)
        return false;
    *out = std::uint32_t(u);
    return true;
}

// The name split into the field's tag and the row index: false when the
// name has no ".N" ending.
bool split_tag(const char* name, std::string* tag, unsigned* index) {
    const char* dot = std::strrchr(name, '.');
    if (dot == nullptr || dot[1] == '\0' || std::strlen(dot + 1) > 9) return false;
    unsigned v = 0;
    for (const char* p = dot + 1; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + unsigned(*p - '0');
    }
    tag->assign(name, std::size_t(dot - name));
    *index = v;
    return true;
}

struct ifstats_row {
    sockaddr_u addr{};
    sockaddr_u bcast{};
    int enabled = 0;
    std::uint32_t flags = 0;
    int mcast_count = 0;
    std::string name;
    int peer_count = 0;
    int received = 0;
    int sent = 0;
    int send_errors = 0;
    std::uint32_t ttl = 0;
    std::uint32_t uptime = 0;
};

struct reslist_row {
    sockaddr_u addr{};
    sockaddr_u mask{};
    unsigned long hits = 0;
    std::string flagstr; // kept whole, however long
};

// A field of row `ui` into the row: true when it converted.
bool take_ifstats_field(ifstats_row& row, const std::string& tag, const char* val) {
    if (tag == "bcast") {
        if (val == nullptr) return true; // no broadcast address still counts
        return decode_addr(val, &row.bcast);
    }
    if (val == nullptr) return false;
    if (tag == "addr") return decode_addr(val, &row.addr);
    if (tag == "en") return decode_int(val, &row.enabled);
    if (tag == "flags") return decode_hex(val, &row.flags);
    if (tag == "mc") return decode_int(val, &row.mcast_count);
    if (tag == "name") {
        const std::size_t len = std::strlen(val);
        if (len < 2 || len > 33) return false;
        row.name.assign(val + 1, len - 2);
        return true;
    }
    int v = 0;
    if (tag == "pc") return decode_int(val, &row.peer_count);
    if (tag == "rx") return decode_int(val, &row.received);
    if (tag == "tx") return decode_int(val, &row.sent);
    if (tag == "txerr") return decode_int(val, &row.send_errors);
    if (tag == "tl") {
        if (!decode_int(val, &v)) return false;
        row.ttl = std::uint32_t(v);
        return true;
    }
    if (tag == "up") {
        if (!decode_int(val, &v)) return false;
        row.uptime = std::uint32_t(v);
        return true;
    }
    return false;
}

bool is_ifstats_tag(const std::string& tag) {
    static const char* const tags[] = {"addr", "bcast", "en", "flags", "mc",    "name",
                                       "pc",   "rx",    "tl", "tx",    "txerr", "up"};
    for (const char* t : tags)
        if (tag == t) return true;
    return false;
}

bool take_reslist_field(reslist_row& row, const std::string& tag, const char* val) {
    if (tag == "flags") {
        row.flagstr = val != nullptr ? val : "";
        return true;
    }
    if (val == nullptr) return false;
    if (tag == "addr") return decode_addr(val, &row.addr);
    if (tag == "mask") return decode_addr(val, &row.mask);
    if (tag == "hits") {
        unsigned long h = 0;
        if (!atouint(val, &h)) return false;
        row.hits = h;
        return true;
    }
    return false;
}

bool is_reslist_tag(const std::string& tag) {
    return tag == "addr" || tag == "mask" || tag == "hits" || tag == "flags";
}

void print_ifstats_row(FILE* fp, unsigned ifnum, const ifstats_row& row) {
    char name[4 * 32 + 1];
    atoascii(row.name.c_str(), row.name.size(), name, sizeof name);
    std::fprintf(fp, "%3u %-24.24s %c %4x %3d %2d %6d %6d %6d %5d %8d\n    %s\n", ifnum, name,
                 row.enabled ? '.' : 'D', row.flags, int(row.ttl), row.mcast_count, row.received,
                 row.sent, row.send_errors, row.peer_count, int(row.uptime),
                 sockporttoa(&row.addr));
    if (!sockaddr_is_unspecified(&row.bcast)) std::fprintf(fp, "    %s\n", sockporttoa(&row.bcast));
}

void print_reslist_row(FILE* fp, const reslist_row& row) {
    const int plen = sockaddr_masktoprefixlen(&row.mask);
    std::string addr = socktoa(&row.addr);
    if (plen >= 0)
        addr += "/" + std::to_string(plen);
    else
        addr += std::string(" ") + socktoa(&row.mask);
    char vis[4 * 128 + 1];
    std::string flags;
    // The flag text in visible form, piece by piece so no length is cut.
    for (std::size_t off = 0; off < row.flagstr.size(); off += 128) {
        const std::string piece = row.flagstr.substr(off, 128);
        atoascii(piece.c_str(), piece.size(), vis, sizeof vis);
        flags += vis;
    }
    std::fprintf(fp, "%10lu %s\n           %s\n", row.hits, addr.c_str(), flags.c_str());
}

// The row bookkeeping shared by both lists. Row is the row type; take
// converts one field, print shows a complete row.
template <typename Row, typename IsTag, typename Take, typename Print>
int walk_rows(std::size_t dsize, const char* datap, int total, const char* abort_fmt, FILE* fp,
              IsTag is_tag, Take take, Print print) {
    Row row;
    unsigned index = 0;
    int fields = 0;
    char* name = nullptr;
    char* val = nullptr;
    int result = 0;
    while (nextvar(&dsize, &datap, &name, &val)) {
        if (debug > 1)
            std::fprintf(stderr, "nextvar gave: %s = %s\n", name, val != nullptr ? val : "");
        std::string tag;
        unsigned ui = 0;
        if (!split_tag(name, &tag, &ui) || !is_tag(tag)) continue;
        if (ui != index) {
            // Rows are numbered by the daemon's interface numbers, which
            // have gaps where interfaces went away: any later index starts
            // the next row, an earlier one is out of order.
            if (ui < index) {
                std::fprintf(stderr, abort_fmt, ui, fields, total, index);
                result = 1;
                break;
            }
            // A row of which nothing came (a number the daemon skipped) is
            // no incomplete row.
            if (fields > 0 && fields < total)
                std::fprintf(fp, "Warning: incomplete row with %d (of %d) fields", fields, total);
            fields = 0;
            index = ui;
            row = Row{};
        }
        // A row already shown takes nothing more.
        if (fields >= total || !take(row, tag, val)) continue;
        if (++fields < total) continue;
        print(fp, index, row);
        row = Row{};
    }
    if (result == 0 && fields != total)
        std::fprintf(fp, "Warning: incomplete row with %d (of %d) fields", fields, total);
    std::fflush(fp);
    return result;
}

} // namespace

int print_ifstats(std::size_t dsize, const char* datap, FILE* fp) {
    std::fputs("    interface name                                        send\n"
               " #  address/broadcast     drop flag ttl mc received sent failed peers   uptime\n"
               "==============================================================================\n",
               fp);
    return walk_rows<ifstats_row>(
        dsize, datap, IFSTATS_FIELDS,
        "received if index %u, have %d of %d fields for index %u, aborting.\n", fp, is_ifstats_tag,
        take_ifstats_field, print_ifstats_row);
}

int print_reslist(std::size_t dsize, const char* datap, FILE* fp) {
    std::fputs("   hits    addr/prefix or addr mask\n"
               "           restrictions\n"
               "==============================================================================\n",
               fp);
    return walk_rows<reslist_row>(
        dsize, datap, RESLIST_FIELDS,
        "received reslist index %u, have %d of %d fields for index %u, aborting.\n", fp,
        is_reslist_tag, take_reslist_field,
        [](FILE* out, unsigned, const reslist_row& row) { print_reslist_row(out, row); });
}

namespace {

void ordlist(const char* request, int (*printer)(std::size_t, const char*, FILE*), FILE* fp) {
    std::uint16_t rstatus = 0;
    std::size_t dsize = 0;
    const char* datap = nullptr;
    if (doquery(CTL_OP_READ_ORDLIST_A, 0, true, std::strlen(request), request, &rstatus, &dsize,
                &datap) != 0)
        return;
    // Rows out of order: the table would be wrong, so the command fails;
    // later commands still run.
    if (printer(dsize, datap, fp) != 0) prog.exit_status = 1;
}

} // namespace

void ifstats(parsed_cmd* pcmd, FILE* fp) {
    (void)pcmd;
    ordlist("", print_ifstats, fp);
}

void reslist(parsed_cmd* pcmd, FILE* fp) {
    (void)pcmd;
    ordlist("addr_restrictions", print_reslist, fp);
}

} // namespace quorquery
