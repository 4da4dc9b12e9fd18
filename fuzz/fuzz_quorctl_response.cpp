// Feeds arbitrary answer datagrams to quorctl's reassembly and then its
// items to every display (peers, system, restrictions, monitor list in
// each layout, traps, clocks, interfaces). Input: octet 0 picks the request (its code and
// expected item size) by bits 0-4, the family filter by bits 5-6 and the
// implementation (2 or 3) by bit 7; then datagrams, each preceded by its
// length in two octets (big-endian, cut at 600).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>

#include "null_stream.h"
#include "quor/globals.h"
#include "quor/private_message.h"
#include "quorctl.h"

namespace {

using namespace quorctl;

struct wanted {
    int code;
    int esize;
};

constexpr wanted requests[] = {
    {REQ_PEER_LIST, int(peer_list_item::size)},
    {REQ_PEER_LIST_SUM, int(peer_summary_item::size)},
    {REQ_PEER_INFO, int(peer_info_item::size)},
    {REQ_PEER_STATS, int(peer_stats_item::size)},
    {REQ_SYS_INFO, int(sys_info_item::size)},
    {REQ_SYS_STATS, int(sys_stats_item::size)},
    {REQ_IO_STATS, int(io_stats_item::size)},
    {REQ_MEM_STATS, int(mem_stats_item::size)},
    {REQ_LOOP_INFO, int(loop_info_item::size)},
    {REQ_TIMER_STATS, int(timer_stats_item::size)},
    {REQ_AUTHINFO, int(auth_info_item::size)},
    {REQ_GET_CTLSTATS, int(ctl_stats_item::size)},
    {REQ_GET_KERNEL, int(kernel_info_item::size)},
    {REQ_PEER_LIST_SUM, 0},
    {REQ_PEER_INFO, 1},
    {REQ_SYS_INFO, int(sys_info_item::old_size)},
    // Chosen with bit 4 set.
    {REQ_GET_RESTRICT, int(restrict_list_item::size)},
    {REQ_MON_GETLIST_1, int(info_monitor_1::size)},
    {REQ_MON_GETLIST, int(info_monitor::size)},
    {REQ_TRAPS, int(trap_info_item::size)},
    {REQ_GET_CLOCKINFO, int(clock_info_item::size)},
    {REQ_GET_CLKBUGINFO, int(clock_bug_item::size)},
    {REQ_IF_STATS, int(if_stats_item::size)},
};

void show_all(const reply& r, const parsed_cmd* pcmd, FILE* out) {
    show_peerlist(r, pcmd, out);
    show_peers(r, pcmd, out, false);
    show_peers(r, pcmd, out, true);
    show_peerinfo(r, out);
    show_peerstats(r, out);
    show_loopinfo(r, false, out);
    show_loopinfo(r, true, out);
    show_sysinfo(r, out);
    show_sysstats(r, out);
    show_iostats(r, out);
    show_memstats(r, out);
    show_timerstats(r, out);
    show_authinfo(r, out);
    show_ctlstats(r, out);
    show_kerninfo(r, out);
    show_reslist(r, pcmd, IMPL_OLD, out);
    show_reslist(r, pcmd, IMPL_CURRENT, out);
    show_monlist(r, pcmd, out);
    show_traps(r, out);
    show_clockstat(r, out);
    show_clkbug(r, out);
    iflist(out, r, 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static FILE* devnull = null_stream();
    static bool inited = false;
    if (!inited) {
        init_transport();
        // The transport's debug lines and the displays' messages;
        // libFuzzer's reports keep the stream it took at its start.
        stdout = devnull;
        stderr = devnull;
        inited = true;
    }
    if (size < 1) return 0;
    init_program();
    prog.showhostnames = 0;
    const std::uint8_t setup = data[0];
    const wanted w = requests[(setup & 0x1f) % std::size(requests)];
    const int impl = (setup & 0x80) ? IMPL_CURRENT : IMPL_OLD;
    parsed_cmd pcmd;
    if (const int fam = (setup >> 5) & 3; fam != 0) {
        pcmd.nargs = 1;
        pcmd.argval[0].ival = fam == 1 ? 4 : fam == 2 ? 6 : 5;
    }

    response_assembly as(impl, w.code, w.esize);
    std::span<const std::uint8_t> rest(data + 1, size - 1);
    int res = response_assembly::DROPPED;
    while (rest.size() >= 2) {
        std::size_t len = (std::size_t(rest[0]) << 8) | rest[1];
        if (len > 600) len = 600;
        rest = rest.subspan(2);
        if (len > rest.size()) len = rest.size();
        res = as.accept(rest.first(len));
        rest = rest.subspan(len);
        if (res != response_assembly::DROPPED && res != response_assembly::TAKEN) break;
    }
    (void)res;
    // Incomplete answers too: every display must read only inside its items.
    show_all(as.result(), &pcmd, devnull);
    return 0;
}
