// The daemon's answer texts as quorquery's displays take them. The first
// octet chooses the display and its variant; the rest is the text:
//  0: an MRU answer, with two entries already held and both sent as
//     priors, then the display (each sort, by the second octet);
//  1: the ifstats rows;  2: the reslist rows;
//  3: a peers row (peers or opeers, by the second octet);
//  4: a counter table (by the second octet).
// Output and messages go to /dev/null; names are not looked up.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "quor/lib_strbuf.h"
#include "quorquery.h"
#include "quorquery_fuzz.h"

namespace {

using quorquery_fuzz::null_sink;

void setup() {
    static bool done = false;
    if (done) return;
    done = true;
    init_lib();
    quorquery::prog.showhostnames = false;
    // The displays' own messages; libFuzzer's reports keep the real stream.
    stderr = null_sink();
}

constexpr const char* PRIORS =
    "addr.0=192.0.2.1:123, last.0=0xe0000010.00000000, first.0=0xe0000000.0, "
    "ct.0=3, mv.0=27, rs.0=0x0, addr.1=[2001:db8::1]:123, "
    "last.1=0xe0000020.00000000, first.1=0xe0000001.0, ct.1=1, mv.1=35, rs.1=0x420";

const quorquery::vdc_entry* const tables[] = {
    quorquery::sysstats_vdc, quorquery::sysinfo_vdc, quorquery::kerninfo_vdc,
    quorquery::monstats_vdc, quorquery::iostats_vdc, quorquery::timerstats_vdc,
    quorquery::authinfo_vdc, quorquery::pstats_vdc,
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    setup();
    if (size < 2) return 0;
    const int variant = data[1];
    const char* text = reinterpret_cast<const char*>(data + 2);
    const std::size_t len = size - 2;
    switch (data[0] % 5) {
    case 0: {
        quorquery::mru_retrieval r;
        if (r.take_answer(std::strlen(PRIORS), PRIORS, 0) ==
            quorquery::mru_retrieval::answer::failed)
            __builtin_trap();
        (void)r.take_answer(len, text, 2);
        quorquery::mru_display(r, variant % 8, null_sink());
        break;
    }
    case 1:
        (void)quorquery::print_ifstats(len, text, null_sink());
        break;
    case 2:
        (void)quorquery::print_reslist(len, text, null_sink());
        break;
    case 3:
        (void)quorquery::doprintpeers(variant & 1 ? quorquery::peer_flavour::opeers
                                                  : quorquery::peer_flavour::peers,
                                      1, variant << 8, len, text, null_sink(), 0);
        break;
    default:
        quorquery::display_vdc(std::uint16_t(variant & 1), tables[(variant >> 1) % 8], true, 0x0618,
                               len, text, null_sink());
        break;
    }
    return 0;
}
