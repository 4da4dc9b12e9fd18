// The association list: association IDs and status words from the read
// status request, kept sorted by ID for "&N" indexes and ID ranges, and
// printed as the associations table.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "quor/control_message.h"
#include "quor/globals.h"
#include "quor/wire_bytes.h"
#include "quorquery.h"

namespace quorquery {

// Fetches a server's associations into one shared cache and prints tables from it. dogetassoc
// replaces the cache and printassoc only reads it, so the two commands that fetch first show fresh
// data, while the other two show what the last successful fetch left. A row's printed index is its
// place in the sorted cache plus one, so changing the sort order changes what an index refers to.
assoc_state assocs;

void init_assoc() {
    assocs.assoc_cache.clear();
}

// Returns 1 only when a new list was stored. The cache is cleared after all checks, so a failed
// query, an empty answer or a bad length returns 0 and keeps the previous list.
int dogetassoc(FILE* fp) {
    std::uint16_t rstatus = 0;
    std::size_t dsize = 0;
    const char* datap = nullptr;
    if (doquery(CTL_OP_READSTAT, 0, false, 0, nullptr, &rstatus, &dsize, &datap) != 0) return 0;

    if (dsize == 0) {
        if (numhosts() > 1) std::fprintf(fp, "server=%s ", xport.currenthost.c_str());
        std::fprintf(fp, "No association ID's returned\n");
        return 0;
    }
    // Each entry takes four octets; refusing a length such as 10 keeps the reads below inside the
    // data.
    if (dsize % 4 != 0) {
        if (numhosts() > 1) std::fprintf(stderr, "server=%s ", xport.currenthost.c_str());
        std::fprintf(stderr, "***Server returned %zu octets, should be multiple of 4\n", dsize);
        return 0;
    }

    const std::span<const std::uint8_t> d(reinterpret_cast<const std::uint8_t*>(datap), dsize);
    assocs.assoc_cache.clear();
    assocs.assoc_cache.reserve(dsize / 4);
    for (std::size_t off = 0; off < dsize; off += 4) {
        // Octets 00 2a 96 14 give association ID 42 and status 0x9614.
        const assoc_entry e{get_be16(d, off), get_be16(d, off + 2)};
        assocs.assoc_cache.push_back(e);
        if (debug) std::fprintf(stderr, "[%u] ", e.assid);
    }
    if (debug) std::fprintf(stderr, "\n%zu associations total\n", numassoc());
    // Being stable, the sort keeps entries with equal IDs in the order the server sent them.
    std::stable_sort(assocs.assoc_cache.begin(), assocs.assoc_cache.end(),
                     [](const assoc_entry& a, const assoc_entry& b) { return a.assid < b.assid; });
    return 1;
}

namespace {

// Indexed by the masked selection bits with no range check, so it needs an entry for every value
// the mask lets through.
constexpr const char* condition_v2[] = {"reject",    "falsetick", "excess",   "outlyer",
                                        "candidate", "backup",    "sys.peer", "pps.peer"};
constexpr const char* last_events[] = {
    "",         "mobilize",      "demobilize",    "unreachable", "reachable", "restart",
    "no_reply", "rate_exceeded", "access_denied", "leap_armed",  "sys_peer",  "clock_alarm"};

// Bits of the version 1 status word.
constexpr unsigned OLD_CTL_PST_SANE = 0x08;
constexpr unsigned OLD_CTL_PST_DISP = 0x04;

// A nonzero selection in the low two bits decides alone: 0x0a is sync_cand. Otherwise the other
// bits are tested in turn: 0x04 is insane, 0x08 is hi_disp and 0x0c gives an empty string.
const char* condition_v1(unsigned statval) {
    switch (statval & 0x3) {
    case 1:
        return "sel_cand";
    case 2:
        return "sync_cand";
    case 3:
        return "sys_peer";
    default:
        if (!(statval & OLD_CTL_PST_SANE)) return "insane";
        if (!(statval & OLD_CTL_PST_DISP)) return "hi_disp";
        return "";
    }
}

} // namespace

void printassoc(bool showall, FILE* fp) {
    if (numassoc() == 0) {
        std::fprintf(fp, "No association ID's in list\n");
        return;
    }
    std::fprintf(fp, "\nind assid status  conf reach auth condition  last_event cnt\n");
    std::fprintf(fp, "===========================================================\n");
    for (std::size_t i = 0; i < numassoc(); ++i) {
        const assoc_entry& e = assocs.assoc_cache[i];
        const unsigned statval = CTL_PEER_STATVAL(e.status);
        // Skipped entries still use up their index: if the second of three is hidden, the rows are
        // numbered 1 and 3.
        if (!showall && !(statval & (CTL_PST_CONFIG | CTL_PST_REACH))) continue;
        const unsigned event = CTL_PEER_EVENT(e.status);
        const unsigned long event_count = CTL_PEER_NEVNT(e.status);

        const char* conf = (statval & CTL_PST_CONFIG) ? "yes" : "no";
        const char* reach = nullptr;
        const char* auth = nullptr;
        // Broadcast associations show no reachability, and their auth column tells only whether
        // authentication is enabled, not whether it succeeded.
        if (statval & CTL_PST_BCAST) {
            reach = "none";
            auth = (statval & CTL_PST_AUTHENABLE) ? "yes" : "none";
        } else {
            reach = (statval & CTL_PST_REACH) ? "yes" : "no";
            if (statval & CTL_PST_AUTHENABLE)
                auth = (statval & CTL_PST_AUTHENTIC) ? "ok " : "bad";
            else
                auth = "none";
        }
        const char* condition =
            xport.pktversion > 1 ? condition_v2[statval & CTL_PST_SEL_MASK] : condition_v1(statval);
        const char* last_event =
            event < sizeof last_events / sizeof last_events[0] ? last_events[event] : "";
        char buf[128];
        // Precisions cut conf, auth and condition to their columns, but last_event is only padded:
        // the 13 characters of rate_exceeded push the count two places right.
        std::snprintf(buf, sizeof buf, "%3d %5u  %04x   %3.3s  %4s  %4.4s %9.9s %11s %2lu",
                      int(i + 1), e.assid, e.status, conf, reach, auth, condition, last_event,
                      event_count);
        std::size_t len = std::strlen(buf);
        while (len > 0 && buf[len - 1] == ' ')
            --len;
        buf[len] = '\0';
        std::fprintf(fp, "%s\n", buf);
    }
}

void associations(parsed_cmd* pcmd, FILE* fp) {
    (void)pcmd;
    if (dogetassoc(fp)) printassoc(false, fp);
}

void lassociations(parsed_cmd* pcmd, FILE* fp) {
    (void)pcmd;
    if (dogetassoc(fp)) printassoc(true, fp);
}

// Sends no request; before any successful fetch it reports an empty list.
void passociations(parsed_cmd* pcmd, FILE* fp) {
    (void)pcmd;
    printassoc(false, fp);
}

void lpassociations(parsed_cmd* pcmd, FILE* fp) {
    (void)pcmd;
    printassoc(true, fp);
}

} // namespace quorquery
