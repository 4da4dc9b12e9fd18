// quorset's report of a server: one line, or with -d every detail.
#include <cstdio>
#include <cstring>

#include "quor/globals.h"
#include "quor/textconv.h"
#include "quorset.h"

namespace quorset {

namespace {

// Eight filter values, four to a line, each " %-8.8s".
template <typename Text> void print_filter(FILE* fp, const char* label, Text text) {
    std::fputs(label, fp);
    // All slots are printed whatever -p says; those not used show as zero.
    for (int i = 0; i < NTP_SHIFT; ++i) {
        // The precision cuts longer text to keep the columns: "-0.123456" prints as "-0.12345".
        std::fprintf(fp, " %-8.8s", text(i));
        if (i == 3) std::fputs("\n        ", fp);
    }
    std::fputs("\n", fp);
}

} // namespace

// Needs clock_filter to have run, as it sets delay, offset and dispersion. Stratum 0 means that no
// reply was recorded, since a received 0 is stored as 16.
void printserver(const server_rec& s, FILE* fp) {
    if (!debug) {
        std::fprintf(fp, "server %s, stratum %d, offset %s, delay %s\n", socktoa(&s.addr),
                     s.stratum, mfptoa(s.offset.seconds, s.offset.fraction, 6), fptoa(s.delay, 5));
        return;
    }
    std::fprintf(fp, "server %s, port %d\n", socktoa(&s.addr), sockaddr_port(&s.addr));
    // Trust is octal, one bit per reply: four that failed authentication show as 017.
    std::fprintf(fp, "stratum %d, precision %d, leap %c%c, trust %03o\n", s.stratum, s.precision,
                 (s.leap & 0x2) ? '1' : '0', (s.leap & 0x1) ? '1' : '0', s.trust);
    char refid[5];
    // The buffer is filled only at stratum 1, so the choice below must use the same test; other
    // strata show the server's own address.
    if (s.stratum == 1) refid_chars(s.refid, refid);
    std::fprintf(fp, "refid [%s], delay %s, dispersion %s\n",
                 s.stratum == 1 ? refid : socktoa(&s.addr), fptoa(s.delay, 5),
                 dofptoa(s.dispersion, 0, 5, 0));
    // The filter count includes missing samples, so equal numbers do not mean that every request
    // was answered.
    std::fprintf(fp, "transmitted %d, in filter %d\n", s.xmtcnt, s.filter_nextpt);
    std::fprintf(fp, "reference time:    %s\n", prettydate(&s.reftime));
    std::fprintf(fp, "originate timestamp: %s\n", prettydate(&s.org));
    std::fprintf(fp, "transmit timestamp:  %s\n", prettydate(&s.xmt));
    print_filter(fp, "filter delay: ", [&](int i) { return fptoa(s.filter_delay[i], 5); });
    print_filter(fp, "filter offset:", [&](int i) {
        return mfptoa(s.filter_offset[i].seconds, s.filter_offset[i].fraction, 6);
    });
    std::fprintf(fp, "delay %s, dispersion %s\n", fptoa(s.delay, 5),
                 dofptoa(s.dispersion, 0, 5, 0));
    std::fprintf(fp, "offset %s\n\n", mfptoa(s.offset.seconds, s.offset.fraction, 6));
}

} // namespace quorset
