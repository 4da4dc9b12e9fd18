// Texts of the result line and the debug dumps.
#include "output.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "quor/lib_strbuf.h"
#include "quor/textconv.h"
#include "quor/wire_bytes.h"

namespace {

// Turns times, addresses and raw octets into text for the result line and for debug dumps.
// Functions returning std::string hand over a copy, while hostnameaddr returns a pointer into a
// shared ring of buffers, so its text has to be used before later calls reuse the slot. The dumps
// write straight to the stream they are given; the octet dumps are framed by dash_line, and the
// binary and decimal time stamp dumps go through lfp_octets first so that they show wire order.
void dash_line(FILE* out) {
    std::fprintf(out, "%.80s\n",
                 "----------------------------------------"
                 "----------------------------------------");
}

// The 8 octets of a time stamp in wire order.
std::array<uint8_t, 8> lfp_octets(lfp ts) {
    std::array<uint8_t, 8> o{};
    put_lfp(o, 0, ts);
    return o;
}

} // namespace

long std_time_offset_minutes(time_t secs) {
    // The UTC date and time of secs read as local standard time: the
    // difference is the standard offset, whether summer time is on or not.
    std::tm utc{};
    if (gmtime_r(&secs, &utc) == nullptr) return 0;
    utc.tm_isdst = 0;
    const time_t as_local = std::mktime(&utc);
    // mktime reports failure as -1; the offset is then given as 0.
    if (as_local == time_t(-1)) return 0;
    // One hour east of UTC, noon UTC read as local noon lies 3600 seconds before secs, which gives
    // +60.
    return long((secs - as_local) / 60);
}

std::string tv_to_str(const timeval& tv) {
    const time_t secs = tv.tv_sec;
    std::tm local{};
    // A time that cannot be converted prints as 1900-01-00 00:00:00 rather than as leftover
    // memory.
    if (localtime_r(&secs, &local) == nullptr) local = std::tm{};
    const long off = std_time_offset_minutes(secs);
    // The sign goes with the whole offset, so a zone 30 minutes west shows
    // as -0030, not +0030.
    const long mag = off < 0 ? -off : off;
    char buf[80];
    // An offset of -210 minutes has mag 210 and prints as -0330.
    std::snprintf(buf, sizeof buf, "%d-%.2d-%.2d %.2d:%.2d:%.2d.%.6d (%c%02ld%02ld)",
                  local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                  local.tm_min, local.tm_sec, int(tv.tv_usec), off < 0 ? '-' : '+', mag / 60,
                  mag % 60);
    return buf;
}

const char* hostnameaddr(const char* name, const sockaddr_u* addr) {
    const char* addrtxt = socktoa(addr);
    char* buf = lib_getbuf();
    const int need = std::strcmp(name, addrtxt) != 0
                         ? std::snprintf(buf, LIB_BUFLENGTH, "%s %s", name, addrtxt)
                         : std::snprintf(buf, LIB_BUFLENGTH, "%s", addrtxt);
    // snprintf returns the length the whole text needs, without its terminator, so a result equal
    // to the buffer size already means the text was cut.
    if (need < 0 || size_t(need) >= LIB_BUFLENGTH)
        std::snprintf(buf, LIB_BUFLENGTH, "hostnameaddr ERROR have %d (%d needed)",
                      int(LIB_BUFLENGTH), need + 1);
    return buf;
}

std::string ss_to_str(const sockaddr_u* addr) {
    return socktoa(addr);
}

std::string addrinfo_to_str(const struct addrinfo* ai) {
    sockaddr_u s{};
    // The copy is bounded by the size of s; without an address s stays all zero.
    if (ai->ai_addr != nullptr)
        std::memcpy(&s, ai->ai_addr, std::min<size_t>(ai->ai_addrlen, sizeof s));
    return socktoa(&s);
}

void pkt_output(std::span<const uint8_t> octets, FILE* out) {
    dash_line(out);
    for (size_t i = 0; i < octets.size(); ++i) {
        if (i > 0 && i % 8 == 0) std::fputc('\n', out);
        std::fprintf(out, "%d: %x \t", int(i), unsigned(octets[i]));
    }
    std::fputc('\n', out);
    dash_line(out);
}

void l_fp_output_bin(lfp ts, FILE* out) {
    dash_line(out);
    const auto o = lfp_octets(ts);
    for (size_t i = 0; i < o.size(); ++i) {
        std::fprintf(out, "%i: ", int(i));
        // The highest bit comes first, so octet 5 prints as 00000101.
        for (int bit = 7; bit >= 0; --bit)
            std::fputc((o[i] >> bit) & 1 ? '1' : '0', out);
        std::fputc(' ', out);
    }
    std::fputc('\n', out);
    dash_line(out);
}

void l_fp_output_dec(lfp ts, FILE* out) {
    dash_line(out);
    const auto o = lfp_octets(ts);
    for (size_t i = 0; i < o.size(); ++i)
        std::fprintf(out, "%i: %i \t", int(i), int(o[i]));
    std::fputc('\n', out);
    dash_line(out);
}

void l_fp_output(lfp ts, FILE* out) {
    std::fprintf(out, "%s\n", prettydate(&ts));
}
