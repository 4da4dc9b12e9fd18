// The reference-clock commands: a clock's status and counters, one of its
// fudge factors, and the driver's debugging values and times. Clocks are
// named by their IPv4 pseudo-addresses 127.127.t.u.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "quor/status_text.h"
#include "quor/textconv.h"
#include "quorctl.h"

namespace quorctl {
namespace {

// The clock address items of clockstat and clkbug, one per address; an
// IPv6 address (no clock has one) goes as the zero word, which names none.
bool clock_addr_items(const parsed_cmd* pcmd, int impl, item_buffer& items) {
    // docmd may store more arguments than the table declares. Those past MAXARGS are kept as plain
    // strings and have no netnum, so the loop stops at both limits.
    for (int i = 0; i < pcmd->nargs && i < MAXARGS; ++i) {
        const sockaddr_u& a = pcmd->argval[i].netnum;
        // One refused address drops the whole request: clock_query then returns ERR_LOCAL before
        // doquery is reached, and the items gathered so far are never sent.
        if (v6_refused(a, impl)) return false;
        items.add(clock_addr_item{priv_addr4_of(a)});
    }
    return true;
}

// The common path of clockstat and clkbug; only the request code and the expected size of a reply
// item differ. The items are built inside the lambda because their buffer depends on the
// implementation number, so each attempt encodes them afresh for the number it is given.
int clock_query(const parsed_cmd* pcmd, int reqcode, int esize, reply& r) {
    return with_impl_retry([&](int impl) {
        item_buffer items(impl);
        if (!clock_addr_items(pcmd, impl, items)) return ERR_LOCAL;
        return doquery(impl, reqcode, 0, items.count(), items.size(), items.bytes(), r, 0, esize);
    });
}

// Walks the clktypes table up to its -1 row. An unknown type gives nullptr, which show_clockstat
// turns into a line with the bare number.
const char* clock_type_text(int type) {
    for (const clktype& row : clktypes) {
        if (row.code == -1) break;
        if (row.code == type) return row.clocktype;
    }
    return nullptr;
}

struct fudge_name {
    const char* word;
    std::uint32_t which;
};

// fudge compares the typed word with these in full; the number beside it travels in the item and
// also selects the conversion in fudge_value.
constexpr fudge_name fudge_names[] = {
    {"time1", FUDGE_TIME1}, {"time2", FUDGE_TIME2}, {"val1", FUDGE_VAL1},
    {"val2", FUDGE_VAL2},   {"flags", FUDGE_FLAGS},
};

// The value of a fudge factor into the item; false when it does not convert.
bool fudge_value(std::uint32_t which, const char* text, clock_fudge_item& fu) {
    // The two times go into fudgetime, while the values and the flags share fudgeval_flags. Only
    // the item's which field tells the daemon how to read that shared field, so it has to match
    // the case taken here.
    switch (which) {
    case FUDGE_TIME1:
    case FUDGE_TIME2:
        return atolfp(text, &fu.fudgetime) != 0;
    case FUDGE_VAL1:
    case FUDGE_VAL2: {
        long val = 0; // atoint takes 32-bit values only
        if (!atoint(text, &val)) return false;
        // The cast keeps the bit pattern of a negative number: -1 is sent as 0xffffffff.
        fu.fudgeval_flags = std::uint32_t(val);
        return true;
    }
    default: {
        unsigned long val = 0;
        if (!hextoint(text, &val)) return false;
        // Flags are read as hexadecimal and only the low four bits are kept: "1f" becomes 0xf.
        fu.fudgeval_flags = std::uint32_t(val & 0xf);
        return true;
    }
    }
}

// These widths align the second column of times. An interval takes 17 columns and a date 37, so 17
// + 22 and 37 + 2 both put the next entry at column 39. A change to either print width needs a
// matching change here.
constexpr int TIME_PAD_INTERVAL = 22;
constexpr int TIME_PAD_DATE = 2;

void print_clkbug(const clock_bug_item& cl, FILE* fp) {
    std::fprintf(fp, "clock address:        %s\n", numtoa(htonl(cl.clockadr)));
    std::fprintf(fp, "values: %d", int(cl.nvalues));
    // The line above prints the count as the daemon sent it; the loop is held to the size of the
    // array, so a larger count cannot read past it.
    const int nvalues = std::min<int>(cl.nvalues, int(NUMCBUGVALUES));
    for (int j = 0; j < nvalues; ++j) {
        if (j % 4 == 0) std::fprintf(fp, "\n");
        // Bit j of svalues marks value j as signed. The step through int32_t gives the sign back:
        // 0xffffffff prints as -1 with the bit set and as 4294967295 without it.
        if (cl.svalues & (1u << j))
            std::fprintf(fp, "%12ld", long(std::int32_t(cl.values[std::size_t(j)])));
        else
            std::fprintf(fp, "%12lu", (unsigned long)cl.values[std::size_t(j)]);
    }
    std::fprintf(fp, "\n");
    std::fprintf(fp, "times: %d", int(cl.ntimes));
    const int ntimes = std::min<int>(cl.ntimes, int(NUMCBUGTIMES));
    // Set by the left entry of a row and used by the right one, since the gap depends on how wide
    // the left entry was.
    int pad = 0;
    for (int j = 0; j < ntimes; ++j) {
        if (j % 2 == 0)
            std::fprintf(fp, "\n");
        else
            std::fprintf(fp, "%*s", pad, "");
        const lfp& t = cl.times[std::size_t(j)];
        // Bit j of stimes says that time j is an interval, printed as signed seconds with six
        // decimals; without the bit it is a moment and is printed as a date.
        if (cl.stimes & (1u << j)) {
            std::fprintf(fp, "%17s", mfptoa(t.seconds, t.fraction, 6));
            pad = TIME_PAD_INTERVAL;
        } else {
            std::fprintf(fp, "%37s", uglydate(&t));
            pad = TIME_PAD_DATE;
        }
    }
    std::fprintf(fp, "\n");
}

} // namespace

void show_clockstat(const reply& r, FILE* fp) {
    // Both checks come before any decoding, because priv_decode reads each item by the layout of
    // clock_info_item.
    if (!checkitems(r.count, fp) || !checkitemsize(r.size, int(clock_info_item::size))) return;
    for (int i = 0; i < r.count; ++i) {
        const auto cl = priv_decode<clock_info_item>(r.item(i));
        std::fprintf(fp, "clock address:        %s\n", numtoa(htonl(cl.clockadr)));
        if (const char* type = clock_type_text(cl.type))
            std::fprintf(fp, "clock type:           %s\n", type);
        else
            std::fprintf(fp, "clock type:           unknown type (%d)\n", int(cl.type));
        std::fprintf(fp, "last event:           %d\n", int(cl.lastevent));
        std::fprintf(fp, "current status:       %d\n", int(cl.currentstatus));
        std::fprintf(fp, "number of polls:      %lu\n", (unsigned long)cl.polls);
        std::fprintf(fp, "no response to poll:  %lu\n", (unsigned long)cl.noresponse);
        std::fprintf(fp, "bad format responses: %lu\n", (unsigned long)cl.badformat);
        std::fprintf(fp, "bad data responses:   %lu\n", (unsigned long)cl.baddata);
        std::fprintf(fp, "running time:         %lu\n", (unsigned long)cl.timestarted);
        std::fprintf(fp, "fudge time 1:         %s\n",
                     mfptoa(cl.fudgetime1.seconds, cl.fudgetime1.fraction, 6));
        std::fprintf(fp, "fudge time 2:         %s\n",
                     mfptoa(cl.fudgetime2.seconds, cl.fudgetime2.fraction, 6));
        std::fprintf(fp, "stratum:              %ld\n", long(cl.fudgeval1));
        // Stratum 0 makes refid_string show the value as characters; above 1 it would be shown as
        // an address.
        std::fprintf(fp, "reference ID:         %s\n", refid_string(cl.fudgeval2, 0));
        std::fprintf(fp, "fudge flags:          0x%x\n", unsigned(cl.flags));
        if (i + 1 < r.count) std::fprintf(fp, "\n");
    }
}

void show_clkbug(const reply& r, FILE* fp) {
    if (!checkitems(r.count, fp) || !checkitemsize(r.size, int(clock_bug_item::size))) return;
    for (int i = 0; i < r.count; ++i) {
        print_clkbug(priv_decode<clock_bug_item>(r.item(i)), fp);
        if (i + 1 < r.count) std::fprintf(fp, "\n");
    }
}

void clockstat(parsed_cmd* pcmd, FILE* fp) {
    reply r;
    if (clock_query(pcmd, REQ_GET_CLOCKINFO, int(clock_info_item::size), r) == 0)
        show_clockstat(r, fp);
}

void clkbug(parsed_cmd* pcmd, FILE* fp) {
    reply r;
    if (clock_query(pcmd, REQ_GET_CLKBUGINFO, int(clock_bug_item::size), r) == 0)
        show_clkbug(r, fp);
}

void fudge(parsed_cmd* pcmd, FILE* fp) {
    // The value stays text until the factor is known, because times, values and flags are each
    // converted differently.
    const char* name = pcmd->argval[1].string;
    const char* value = pcmd->argval[2].string;
    const fudge_name* f = nullptr;
    // The word must match in full, unlike a command word, which findcmd accepts as a prefix.
    for (const fudge_name& n : fudge_names)
        if (std::strcmp(n.word, name) == 0) f = &n;
    if (f == nullptr) {
        std::fprintf(stderr, "What fudge is %s?\n", name);
        return;
    }
    // The value is converted once, before anything is sent. Only the address is filled in per
    // attempt, after v6_refused has seen the implementation number.
    clock_fudge_item fu{};
    fu.which = f->which;
    if (!fudge_value(f->which, value, fu)) {
        std::fprintf(stderr, "Unknown fudge parameter %s\n", value);
        return;
    }
    const sockaddr_u& a = pcmd->argval[0].netnum;
    (void)with_impl_retry([&](int impl) {
        if (v6_refused(a, impl)) return ERR_LOCAL;
        fu.clockadr = priv_addr4_of(a);
        item_buffer items(impl);
        items.add(fu);
        return change_request(impl, REQ_SET_CLKFUDGE, items, 4, fp);
    });
}

} // namespace quorctl
