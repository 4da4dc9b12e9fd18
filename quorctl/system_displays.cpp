// The system-wide displays: clock discipline, system variables, and the
// counters of the packet path, I/O, association memory, timer,
// authentication, control server and kernel clock. Each asks for one item.
#include <algorithm>
#include <cstring>

#include "quor/textconv.h"
#include "quorctl.h"

namespace quorctl {
namespace {

// A sysstats item of an older daemon is 4 octets shorter (no rate count).
constexpr int SYS_STATS_OLD_SIZE = 40;
// 2^shift is shown as an int: a shift from the wire is held below that.
constexpr unsigned KERNEL_SHIFT_MAX = 30;

// Guards the decoding of item 0. The count is tested first, and a reply refused there never
// reaches the size test. It fits displays whose item has a single accepted size; system
// information and system statistics accept two and make their own checks.
template <typename Item> bool one_item(const reply& r, FILE* fp) {
    return check1item(r.count, fp) && checkitemsize(r.size, int(Item::size));
}

// Callers take 0 as success and read r only then. The implementation number is a parameter of the
// lambda, so the retry wrapper chooses it for each attempt while request code, item size and reply
// stay the same.
int one_item_query(int reqcode, int esize, reply& r) {
    return with_impl_retry(
        [&](int impl) { return doquery(impl, reqcode, 0, 0, 0, {}, r, 0, esize); });
}

// Widens a counter for %lu. A variadic call does not convert its arguments to suit the format, and
// where long has 64 bits a bare uint32_t would not match it.
unsigned long ul(std::uint32_t v) {
    return v;
}

// Words come out in table order, not bit order, and each carries its own trailing blank. With
// INFO_FLAG_NTP and INFO_FLAG_KERNEL set the line ends in "ntp kernel ". A new flag needs only a
// new table row.
void print_sysflags(std::uint8_t flags, FILE* fp) {
    static constexpr struct {
        std::uint8_t bit;
        const char* word;
    } words[] = {
        {INFO_FLAG_BCLIENT, "bclient "}, {INFO_FLAG_AUTHENABLE, "auth "},
        {INFO_FLAG_MONITOR, "monitor "}, {INFO_FLAG_NTP, "ntp "},
        {INFO_FLAG_KERNEL, "kernel "},   {INFO_FLAG_FILEGEN, "stats "},
        {INFO_FLAG_CAL, "calibrate "},   {INFO_FLAG_PPS_SYNC, "pps "},
    };
    std::fprintf(fp, "system flags:         ");
    bool any = false;
    for (const auto& w : words) {
        if ((flags & w.bit) == 0) continue;
        std::fprintf(fp, "%s", w.word);
        any = true;
    }
    // Both strings are literals without conversions, so the chosen one can serve as the format
    // itself. The word "none" appears when no bit of the table was set.
    std::fprintf(fp, any ? "\n" : "none\n");
}

// A word's index in the table is its bit number, so the order is fixed: a word inserted in the
// middle would rename each bit after it. Status 0x0041 has bits 0 and 6 and prints 0041 followed
// by "pll unsync". Bits from 13 up have no word and show only in the hexadecimal number.
void print_kernel_status(unsigned status, FILE* fp) {
    static constexpr const char* words[] = {
        " pll",      " ppsfreq",   " ppstime",   " fll",       " ins",      " del",      " unsync",
        " freqhold", " ppssignal", " ppsjitter", " ppswander", " ppserror", " clockerr",
    };
    std::fprintf(fp, "status:               %04x ", status);
    for (unsigned i = 0; i < std::size(words); ++i)
        if (status & (1u << i)) std::fprintf(fp, "%s", words[i]);
    std::fprintf(fp, "\n");
}

} // namespace

// Both layouts show the same four values. The one-line form is built from two calls, and only the
// second ends the line.
void show_loopinfo(const reply& r, bool oneline, FILE* fp) {
    if (!one_item<loop_info_item>(r, fp)) return;
    const auto il = priv_decode<loop_info_item>(r.item(0));
    // The cast to int32_t comes before the widening, so a word of 0xffffffff shows as -1 and not
    // as 4294967295 where long has 64 bits.
    const long tc = long(int32_t(il.compliance));
    const long wd = long(il.watchdog_timer);
    if (oneline) {
        std::fprintf(fp, "offset %s, ", mfptoa(il.last_offset.seconds, il.last_offset.fraction, 6));
        std::fprintf(fp, "frequency %s, time_const %ld, watchdog %ld\n",
                     mfptoa(il.drift_comp.seconds, il.drift_comp.fraction, 3), tc, wd);
        return;
    }
    std::fprintf(fp, "offset:               %s s\n",
                 mfptoa(il.last_offset.seconds, il.last_offset.fraction, 6));
    std::fprintf(fp, "frequency:            %s ppm\n",
                 mfptoa(il.drift_comp.seconds, il.drift_comp.fraction, 3));
    std::fprintf(fp, "poll adjust:          %ld\n", tc);
    std::fprintf(fp, "watchdog timer:       %ld s\n", wd);
}

void show_sysinfo(const reply& r, FILE* fp) {
    if (!check1item(r.count, fp)) return;
    if (!checkitemsize(r.size, int(sys_info_item::size)) &&
        !checkitemsize(r.size, int(sys_info_item::old_size)))
        return;
    const auto is = priv_decode<sys_info_item>(r.item(0));
    // One address is made from the IPv6 flag and both address fields, so the printing below need
    // not care about the family.
    const sockaddr_u peer = item_addr(is.is_ipv6, is.peer, is.peer6);
    std::fprintf(fp, "system peer:          %s\n", nntohost(&peer));
    std::fprintf(fp, "system peer mode:     %s\n", modetoa(is.peer_mode));
    // The two low bits are printed as binary digits, high bit first: 1 gives "01", 2 gives "10"
    // and 3 gives "11". Higher bits are ignored.
    std::fprintf(fp, "leap indicator:       %c%c\n", is.leap & 0x2 ? '1' : '0',
                 is.leap & 0x1 ? '1' : '0');
    std::fprintf(fp, "stratum:              %d\n", int(is.stratum));
    std::fprintf(fp, "precision:            %d\n", int(is.precision));
    std::fprintf(fp, "root distance:        %s s\n", fptoa(is.rootdelay, 5));
    std::fprintf(fp, "root dispersion:      %s s\n", dofptoa(is.rootdispersion, 0, 5, 0));
    // The stratum goes along because NTP reads a reference ID by it: characters at stratum 1, an
    // address or a hash at the strata above.
    std::fprintf(fp, "reference ID:         [%s]\n", refid_string(is.refid, is.stratum));
    std::fprintf(fp, "reference time:       %s\n", prettydate(&is.reftime));
    print_sysflags(is.flags, fp);
    std::fprintf(fp, "jitter:               %s s\n", fptoa(is.jitter, 6));
    std::fprintf(fp, "stability:            %s ppm\n", dofptoa(is.stability, 0, 3, 0));
    std::fprintf(fp, "broadcastdelay:       %s s\n", fptoa(is.bdelay, 6));
    std::fprintf(fp, "authdelay:            %s s\n",
                 mfptoa(is.authdelay.seconds, is.authdelay.fraction, 6));
}

void show_sysstats(const reply& r, FILE* fp) {
    if (!check1item(r.count, fp)) return;
    // The size is compared directly with both accepted sizes. Only when it matches neither is
    // checkitemsize called, for its handling of a wrong size; its result is known by then and is
    // dropped.
    if (r.size != int(sys_stats_item::size) && r.size != SYS_STATS_OLD_SIZE) {
        (void)checkitemsize(r.size, int(sys_stats_item::size));
        return;
    }
    const auto ss = priv_decode<sys_stats_item>(r.item(0));
    std::fprintf(fp, "time since restart:     %lu\n", ul(ss.timeup));
    std::fprintf(fp, "time since reset:       %lu\n", ul(ss.timereset));
    std::fprintf(fp, "packets received:       %lu\n", ul(ss.received));
    std::fprintf(fp, "packets processed:      %lu\n", ul(ss.processed));
    std::fprintf(fp, "current version:        %lu\n", ul(ss.newversionpkt));
    std::fprintf(fp, "previous version:       %lu\n", ul(ss.oldversionpkt));
    std::fprintf(fp, "declined:               %lu\n", ul(ss.unknownversion));
    std::fprintf(fp, "access denied:          %lu\n", ul(ss.denied));
    std::fprintf(fp, "bad length or format:   %lu\n", ul(ss.badlength));
    std::fprintf(fp, "bad authentication:     %lu\n", ul(ss.badauth));
    // A 40-octet item is filled by the ten counters above at 4 octets each and ends before this
    // one. The line is then left out, so that no count is shown which the daemon did not send.
    if (r.size == int(sys_stats_item::size))
        std::fprintf(fp, "rate exceeded:          %lu\n", ul(ss.limitrejected));
}

// Buffer figures are cast to unsigned for %u, and the running counts go through ul for %lu. Cast
// and conversion have to change together if a field changes its width.
void show_iostats(const reply& r, FILE* fp) {
    if (!one_item<io_stats_item>(r, fp)) return;
    const auto io = priv_decode<io_stats_item>(r.item(0));
    std::fprintf(fp, "time since reset:     %lu\n", ul(io.timereset));
    std::fprintf(fp, "receive buffers:      %u\n", unsigned(io.totalrecvbufs));
    std::fprintf(fp, "free receive buffers: %u\n", unsigned(io.freerecvbufs));
    std::fprintf(fp, "used receive buffers: %u\n", unsigned(io.fullrecvbufs));
    std::fprintf(fp, "low water refills:    %u\n", unsigned(io.lowwater));
    std::fprintf(fp, "dropped packets:      %lu\n", ul(io.dropped));
    std::fprintf(fp, "ignored packets:      %lu\n", ul(io.ignored));
    std::fprintf(fp, "received packets:     %lu\n", ul(io.received));
    std::fprintf(fp, "packets sent:         %lu\n", ul(io.sent));
    std::fprintf(fp, "packets not sent:     %lu\n", ul(io.notsent));
    std::fprintf(fp, "interrupts handled:   %lu\n", ul(io.interrupts));
    std::fprintf(fp, "received by int:      %lu\n", ul(io.int_received));
}

void show_memstats(const reply& r, FILE* fp) {
    if (!one_item<mem_stats_item>(r, fp)) return;
    const auto mem = priv_decode<mem_stats_item>(r.item(0));
    std::fprintf(fp, "time since reset:     %lu\n", ul(mem.timereset));
    std::fprintf(fp, "total peer memory:    %u\n", unsigned(mem.totalpeermem));
    std::fprintf(fp, "free peer memory:     %u\n", unsigned(mem.freepeermem));
    std::fprintf(fp, "calls to findpeer:    %lu\n", ul(mem.findpeer_calls));
    std::fprintf(fp, "new peer allocations: %lu\n", ul(mem.allocations));
    std::fprintf(fp, "peer demobilizations: %lu\n", ul(mem.demobilizations));
    std::fprintf(fp, "hash table counts:   ");
    // Prints rows of eight, later rows indented to stand under the first. The second condition
    // keeps a full last row from being followed by an empty indented one: with 16 chains, i = 7
    // breaks the line but i = 15 does not. Counts up to 999 keep a blank between the columns.
    for (std::size_t i = 0; i < PRIV_HASH_CHAINS; ++i) {
        std::fprintf(fp, "%4d", int(mem.hashcount[i]));
        if ((i % 8) == 7 && i + 1 < PRIV_HASH_CHAINS) std::fprintf(fp, "\n                     ");
    }
    std::fprintf(fp, "\n");
}

// As in the other displays, the guard comes before the first line of output, so a refused reply
// never leaves half a table on fp.
void show_timerstats(const reply& r, FILE* fp) {
    if (!one_item<timer_stats_item>(r, fp)) return;
    const auto tim = priv_decode<timer_stats_item>(r.item(0));
    std::fprintf(fp, "time since reset:  %lu\n", ul(tim.timereset));
    std::fprintf(fp, "alarms handled:    %lu\n", ul(tim.alarms));
    std::fprintf(fp, "alarm overruns:    %lu\n", ul(tim.overflows));
    std::fprintf(fp, "calls to transmit: %lu\n", ul(tim.xmtcalls));
}

void show_authinfo(const reply& r, FILE* fp) {
    if (!one_item<auth_info_item>(r, fp)) return;
    const auto ia = priv_decode<auth_info_item>(r.item(0));
    std::fprintf(fp, "time since reset:     %lu\n", ul(ia.timereset));
    std::fprintf(fp, "stored keys:          %lu\n", ul(ia.numkeys));
    std::fprintf(fp, "free keys:            %lu\n", ul(ia.numfreekeys));
    std::fprintf(fp, "key lookups:          %lu\n", ul(ia.keylookups));
    std::fprintf(fp, "keys not found:       %lu\n", ul(ia.keynotfound));
    std::fprintf(fp, "uncached keys:        %lu\n", ul(ia.keyuncached));
    std::fprintf(fp, "encryptions:          %lu\n", ul(ia.encryptions));
    std::fprintf(fp, "decryptions:          %lu\n", ul(ia.decryptions));
    std::fprintf(fp, "expired keys:         %lu\n", ul(ia.expired));
}

// Each counter is printed even when it is zero, in a fixed order, so the outputs of two runs can
// be compared line by line.
void show_ctlstats(const reply& r, FILE* fp) {
    if (!one_item<ctl_stats_item>(r, fp)) return;
    const auto cs = priv_decode<ctl_stats_item>(r.item(0));
    std::fprintf(fp, "time since reset:       %lu\n", ul(cs.ctltimereset));
    std::fprintf(fp, "requests received:      %lu\n", ul(cs.numctlreq));
    std::fprintf(fp, "responses sent:         %lu\n", ul(cs.numctlresponses));
    std::fprintf(fp, "fragments sent:         %lu\n", ul(cs.numctlfrags));
    std::fprintf(fp, "async messages sent:    %lu\n", ul(cs.numasyncmsgs));
    std::fprintf(fp, "error msgs sent:        %lu\n", ul(cs.numctlerrors));
    std::fprintf(fp, "total bad pkts:         %lu\n", ul(cs.numctlbadpkts));
    std::fprintf(fp, "packet too short:       %lu\n", ul(cs.numctltooshort));
    std::fprintf(fp, "response on input:      %lu\n", ul(cs.numctlinputresp));
    std::fprintf(fp, "fragment on input:      %lu\n", ul(cs.numctlinputfrag));
    std::fprintf(fp, "error set on input:     %lu\n", ul(cs.numctlinputerr));
    std::fprintf(fp, "bad offset on input:    %lu\n", ul(cs.numctlbadoffset));
    std::fprintf(fp, "bad version packets:    %lu\n", ul(cs.numctlbadversion));
    std::fprintf(fp, "data in pkt too short:  %lu\n", ul(cs.numctldatatooshort));
    std::fprintf(fp, "unknown op codes:       %lu\n", ul(cs.numctlbadop));
}

// The PLL part is shown for each accepted reply, the PPS part only when the calibration shift is
// not zero.
void show_kerninfo(const reply& r, FILE* fp) {
    if (!one_item<kernel_info_item>(r, fp)) return;
    const auto ik = priv_decode<kernel_info_item>(r.item(0));
    // Microseconds to seconds, read as unsigned: a word of -1 becomes 4294967295 and shows as
    // about 4294.97 s, not as a negative error or jitter. The PLL offset below does not use this,
    // because it has a sign worth keeping: -250 shows as -0.00025 s.
    auto usec = [](std::int32_t v) { return double(std::uint32_t(v)) * 1e-6; };
    std::fprintf(fp, "pll offset:           %g s\n", double(ik.offset) * 1e-6);
    std::fprintf(fp, "pll frequency:        %s ppm\n", fptoa(ik.freq, 3));
    std::fprintf(fp, "maximum error:        %g s\n", usec(ik.maxerror));
    std::fprintf(fp, "estimated error:      %g s\n", usec(ik.esterror));
    print_kernel_status(ik.status, fp);
    std::fprintf(fp, "pll time constant:    %ld\n", long(ik.constant));
    std::fprintf(fp, "precision:            %g s\n", usec(ik.precision));
    std::fprintf(fp, "frequency tolerance:  %s ppm\n", fptoa(ik.tolerance, 0));
    // Going through uint16_t keeps a negative field from being sign-extended: -1 becomes 65535,
    // which the limit below then brings down to 30.
    const unsigned shift = std::uint16_t(ik.shift);
    // A zero shift ends the display here, so none of the PPS lines appear, not even as zeros.
    if (shift == 0) return;
    std::fprintf(fp, "pps frequency:        %s ppm\n", fptoa(ik.ppsfreq, 3));
    std::fprintf(fp, "pps stability:        %s ppm\n", fptoa(ik.stabil, 3));
    std::fprintf(fp, "pps jitter:           %g s\n", usec(ik.jitter));
    // The interval is a power of two: a shift of 4 shows 16 s, one of 8 shows 256 s. Anything
    // above 30 shows 1073741824 s, since shifting further would leave the range of int or exceed
    // its width.
    std::fprintf(fp, "calibration interval: %d s\n", 1 << std::min(shift, KERNEL_SHIFT_MAX));
    std::fprintf(fp, "calibration cycles:   %ld\n", long(ik.calcnt));
    std::fprintf(fp, "jitter exceeded:      %ld\n", long(ik.jitcnt));
    std::fprintf(fp, "stability exceeded:   %ld\n", long(ik.stbcnt));
    std::fprintf(fp, "calibration errors:   %ld\n", long(ik.errcnt));
}

// Without an argument the layout is the multi-line one. The word is checked before any query, so a
// mistyped one costs no exchange with the daemon, and the complaint goes to stderr and not into
// fp.
void loopinfo(parsed_cmd* pcmd, FILE* fp) {
    bool oneline = false;
    if (pcmd->nargs > 0) {
        const char* word = pcmd->argval[0].string;
        if (std::strcmp(word, "oneline") == 0) {
            oneline = true;
        } else if (std::strcmp(word, "multiline") != 0) {
            std::fprintf(stderr, "How many lines?\n");
            return;
        }
    }
    reply r;
    // The query is made here directly because this display takes an extra layout argument, which
    // does not fit the function pointer of one_item_command.
    if (one_item_query(REQ_LOOP_INFO, loop_info_item::size, r) == 0) show_loopinfo(r, oneline, fp);
}

namespace {

// A command without arguments: its request, then its display.
template <typename Item>
void one_item_command(int reqcode, void (*show)(const reply&, FILE*), FILE* fp) {
    // Item sets only the size asked for; show receives a plain reply and decodes it by its own
    // type. Nothing at compile time ties the two together, so each caller has to name a matching
    // request code, item type and display.
    reply r;
    if (one_item_query(reqcode, Item::size, r) == 0) show(r, fp);
}

} // namespace

// Asks with the current item size, although the display also accepts the older, shorter item in
// the reply.
void sysinfo(parsed_cmd*, FILE* fp) {
    one_item_command<sys_info_item>(REQ_SYS_INFO, show_sysinfo, fp);
}
void sysstats(parsed_cmd*, FILE* fp) {
    one_item_command<sys_stats_item>(REQ_SYS_STATS, show_sysstats, fp);
}
void memstats(parsed_cmd*, FILE* fp) {
    one_item_command<mem_stats_item>(REQ_MEM_STATS, show_memstats, fp);
}
void iostats(parsed_cmd*, FILE* fp) {
    one_item_command<io_stats_item>(REQ_IO_STATS, show_iostats, fp);
}
void timerstats(parsed_cmd*, FILE* fp) {
    one_item_command<timer_stats_item>(REQ_TIMER_STATS, show_timerstats, fp);
}
void authinfo(parsed_cmd*, FILE* fp) {
    one_item_command<auth_info_item>(REQ_AUTHINFO, show_authinfo, fp);
}
void ctlstats(parsed_cmd*, FILE* fp) {
    one_item_command<ctl_stats_item>(REQ_GET_CTLSTATS, show_ctlstats, fp);
}
// The parsed command is unnamed here, as in the other commands without arguments, since nothing in
// it is looked at.
void kerninfo(parsed_cmd*, FILE* fp) {
    one_item_command<kernel_info_item>(REQ_GET_KERNEL, show_kerninfo, fp);
}

} // namespace quorctl
