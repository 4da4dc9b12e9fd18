// Names of status words, event codes and flag words.
#include "quor/status_text.h"

#include "quor/lib_strbuf.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>

namespace {

// Bounds every snprintf into a slot here, so it has to equal the length of the slots lib_getbuf
// hands out.
constexpr std::size_t STATUS_RING_SIZE = LIB_BUFLENGTH;

// The slot belongs to the shared text ring: callers must not free it, and later conversions will
// reuse it.
char* status_ring_buffer() {
    return lib_getbuf();
}

struct codestring {
    int code;
    const char* string;
};

// Each code table ends with a row of code -1 whose text is the prefix for
// codes the table does not name.
constexpr codestring leap_codes[] = {
    {0, "leap_none"}, {1, "leap_add_sec"}, {2, "leap_del_sec"}, {3, "leap_alarm"}, {-1, "leap"}};

// statustoa looks these up with a six-bit value, so codes 10 to 63 are possible and come out as
// sync_10 and so on.
constexpr codestring sync_codes[] = {
    {0, "sync_unspec"},     {1, "sync_pps"},       {2, "sync_lf_radio"}, {3, "sync_hf_radio"},
    {4, "sync_uhf_radio"},  {5, "sync_local"},     {6, "sync_ntp"},      {7, "sync_other"},
    {8, "sync_wristwatch"}, {9, "sync_telephone"}, {-1, "sync"}};

constexpr codestring sys_codes[] = {{0, "unspecified"},
                                    {1, "freq_not_set"},
                                    {2, "freq_set"},
                                    {3, "spike_detect"},
                                    {4, "freq_mode"},
                                    {5, "clock_sync"},
                                    {6, "restart"},
                                    {7, "panic_stop"},
                                    {8, "no_sys_peer"},
                                    {9, "leap_armed"},
                                    {10, "leap_disarmed"},
                                    {11, "leap_event"},
                                    {12, "clock_step"},
                                    {13, "kern"},
                                    {14, "TAI"},
                                    {15, "stale_leapsecond_values"},
                                    {-1, ""}};

// The selection field has three bits and all eight values have a row, so statustoa never reaches
// the end row here.
constexpr codestring select_codes[] = {{0, "sel_reject"},   {1, "sel_falsetick"}, {2, "sel_excess"},
                                       {3, "sel_outlyer"},  {4, "sel_candidate"}, {5, "sel_backup"},
                                       {6, "sel_sys.peer"}, {7, "sel_pps.peer"},  {-1, "sel"}};

// There is no row for 0; statustoa leaves the event out when the code is 0 instead of looking it
// up.
constexpr codestring peer_codes[] = {
    {1, "mobilize"},   {2, "demobilize"},       {3, "unreachable"},       {4, "reachable"},
    {5, "restart"},    {6, "no_reply"},         {7, "rate_exceeded"},     {8, "access_denied"},
    {9, "leap_armed"}, {10, "sys_peer"},        {11, "clock_event"},      {12, "bad_auth"},
    {13, "popcorn"},   {14, "interleave_mode"}, {15, "interleave_error"}, {-1, ""}};

constexpr codestring clock_codes[] = {
    {0, "clk_unspec"},     {1, "clk_no_reply"}, {2, "clk_bad_format"}, {3, "clk_fault"},
    {4, "clk_bad_signal"}, {5, "clk_bad_date"}, {6, "clk_bad_time"},   {-1, "clk"}};

// Reached only through eventstr, for numbers carrying the 0x100 flag.
constexpr codestring crypto_codes[] = {{0, "success"},
                                       {1, "bad_field_format_or_length"},
                                       {2, "bad_timestamp"},
                                       {3, "bad_filestamp"},
                                       {4, "bad_or_missing_public_key"},
                                       {5, "unsupported_digest_type"},
                                       {6, "unsupported_identity_type"},
                                       {7, "bad_signature_length"},
                                       {8, "signature_not_verified"},
                                       {9, "certificate_not_verified"},
                                       {10, "host_certificate_expired"},
                                       {11, "bad_or_missing_cookie"},
                                       {12, "bad_or_missing_leapseconds"},
                                       {13, "bad_or_missing_certificate"},
                                       {14, "bad_or_missing_group key"},
                                       {15, "protocol_error"},
                                       {-1, ""}};

// A row applies when its mask shares a bit with the word; bits without a row are dropped silently.
struct masks_to_names {
    std::uint32_t mask;
    const char* name;
};

// Printed in the order listed, not in bit order.
constexpr masks_to_names peer_st_bits[] = {
    {0x80, "conf"}, {0x40, "authenb"}, {0x20, "auth"}, {0x10, "reach"}, {0x08, "bcast"}};

constexpr masks_to_names k_st_bits[] = {
    {0x0001, "pll"},       {0x0002, "ppsfreq"},   {0x0004, "ppstime"},   {0x0008, "fll"},
    {0x0010, "ins"},       {0x0020, "del"},       {0x0040, "unsync"},    {0x0080, "freqhold"},
    {0x0100, "ppssignal"}, {0x0200, "ppsjitter"}, {0x0400, "ppswander"}, {0x0800, "ppserror"},
    {0x1000, "clockerr"}};

// Kept apart from the access flags because the same bit differs in meaning: 0x1000 is interface
// here and flake there.
constexpr masks_to_names res_match_bits[] = {
    {0x2000, "ntpport"}, {0x1000, "interface"}, {0x4000, "source"}};

constexpr masks_to_names res_access_bits[] = {
    {0x0001, "ignore"},   {0x0002, "noserve"}, {0x0004, "notrust"}, {0x0040, "noquery"},
    {0x0080, "nomodify"}, {0x0010, "nopeer"},  {0x0100, "notrap"},  {0x0200, "lptrap"},
    {0x0020, "limited"},  {0x0008, "version"}, {0x0400, "kod"},     {0x1000, "flake"}};

// A named code returns a constant string, an unnamed one a formatted ring slot: code 12 in
// clock_codes gives clk_12. Callers should therefore treat every result as short-lived.
const char* getcode(int code, std::span<const codestring> table) {
    for (const auto& row : table) {
        // Tested before the comparison, so a code of -1 is formatted as unknown and does not
        // return the bare prefix.
        if (row.code == -1) {
            char* buf = status_ring_buffer();
            std::snprintf(buf, STATUS_RING_SIZE, "%s_%d", row.string, code);
            return buf;
        }
        if (row.code == code) return row.string;
    }
    return ""; // not reached: every table has its end row
}

const char* getevents(int cnt) {
    if (cnt == 0) return "no events";
    char* buf = status_ring_buffer();
    std::snprintf(buf, STATUS_RING_SIZE, "%d event%s", cnt, cnt == 1 ? "" : "s");
    return buf;
}

// Joins the names of the set bits in table order: 0x90 with peer_st_bits and a comma separator
// gives "conf, reach". The table name is used only in the text that replaces a list too long for
// the slot.
const char* decode_bitflags(std::uint32_t bits, const char* sep,
                            std::span<const masks_to_names> table, const char* tab_name) {
    const int saved_errno = errno;
    char* buf = status_ring_buffer();
    char* pch = buf;
    char* const lim = buf + STATUS_RING_SIZE;
    // Empty for the first name and the real separator afterwards, so the list neither starts nor
    // ends with one.
    const char* sep_now = "";
    bool failed = false;
    for (const auto& row : table) {
        if (!(row.mask & bits)) continue;
        const int rc =
            std::snprintf(pch, static_cast<std::size_t>(lim - pch), "%s%s", sep_now, row.name);
        // snprintf returns the length it wanted, so a result equal to the space left already means
        // the name was cut.
        if (rc < 0 || rc >= lim - pch) {
            failed = true;
            break;
        }
        // Moves onto the terminator, which the next name overwrites.
        pch += rc;
        sep_now = sep;
    }
    // The partial list is overwritten as a whole, so a reader never mistakes it for the complete
    // set of flags.
    if (failed) {
        std::snprintf(buf, STATUS_RING_SIZE, "decode_bitflags(%s) can't decode 0x%x in %d bytes",
                      tab_name, static_cast<unsigned>(bits), static_cast<int>(STATUS_RING_SIZE));
        errno = saved_errno;
    }
    return buf;
}

} // namespace

// Devices without a driver keep a row (type 0) so the table stays indexed
// by type number, but a search by number does not find them.
const clktype clktypes[CLKTYPES_ROWS] = {
    {0, "unspecified type (0)", "UNKNOWN"},
    {1, "Undisciplined local clock (1)", "LOCAL"},
    {2, "TRAK 8810 GPS Receiver (2)", "GPS_TRAK"},
    {3, "PSTI/Traconex WWV/WWVH Receiver (3)", "WWV_PST"},
    {4, "Spectracom WWVB/GPS Receiver (4)", "SPECTRACOM"},
    {5, "TrueTime GPS/GOES/OMEGA Receivers (5)", "TRUETIME"},
    {6, "IRIG Audio Decoder (6)", "IRIG_AUDIO"},
    {7, "CHU Audio Demodulator/Decoder (7)", "CHU_AUDIO"},
    {8, "Generic reference driver (8)", "GENERIC"},
    {9, "Magnavox MX4200 GPS Receiver (9)", "GPS_MX4200"},
    {10, "Austron 2201A GPS Receiver (10)", "GPS_AS2201"},
    {11, "Arbiter 1088A/B GPS Receiver (11)", "GPS_ARBITER"},
    {12, "KSI/Odetics TPRO/S IRIG Interface (12)", "IRIG_TPRO"},
    {13, "Leitch CSD 5300 Master Clock Controller (13)", "ATOM_LEITCH"},
    {14, "EES M201 MSF Receiver (14)", "MSF_EES"},
    {0, "not used (15)", "NOT_USED"},
    {16, "Bancomm GPS/IRIG Receiver (16)", "GPS_BANC"},
    {17, "Datum Precision Time System (17)", "GPS_DATUM"},
    {18, "Automated Computer Time Service (18)", "ACTS_MODEM"},
    {19, "Heath WWV/WWVH Receiver (19)", "WWV_HEATH"},
    {20, "Generic NMEA GPS Receiver (20)", "GPS_NMEA"},
    {21, "TrueTime GPS-VME Interface (21)", "GPS_VME"},
    {22, "PPS Clock Discipline (22)", "PPS"},
    {0, "not used (23)", "NOT_USED"},
    {0, "not used (24)", "NOT_USED"},
    {0, "not used (25)", "NOT_USED"},
    {26, "HP 58503A GPS Receiver (26)", "GPS_HP"},
    {27, "Arcron MSF Receiver (27)", "MSF_ARCRON"},
    {28, "Clock attached thru shared Memory (28)", "SHM"},
    {29, "Trimble Navigation Palisade GPS (29)", "GPS_PALISADE"},
    {30, "Motorola UT Oncore GPS (30)", "GPS_ONCORE"},
    {31, "Rockwell Jupiter GPS (31)", "GPS_JUPITER"},
    {32, "Chrono-log K (32)", "CHRONOLOG"},
    {33, "Dumb generic hh:mm:ss local clock (33)", "DUMBCLOCK"},
    {34, "Ultralink M320 WWVB receiver (34)", "ULINK_M320"},
    {35, "Conrad parallel port radio clock (35)", "PCF"},
    {36, "WWV/H Audio Demodulator/Decoder (36)", "WWV_AUDIO"},
    {37, "Forum Graphic GPS Dating station (37)", "GPS_FG"},
    {38, "hopf Elektronic serial line receiver (38)", "HOPF_S"},
    {39, "hopf Elektronic PCI receiver (39)", "HOPF_P"},
    {40, "JJY receiver (40)", "JJY"},
    {41, "TrueTime 560 IRIG-B Decoder (41)", "TT_IRIG"},
    {42, "Zyfer GPStarplus Receiver (42)", "GPS_ZYFER"},
    {43, "RIPE NCC interface for Trimble Palisade (43)", "GPS_RIPENCC"},
    {44, "NeoClock4X DCF77 / TDF receiver (44)", "NEOCLK4X"},
    {45, "Spectracom TSYNC PCI timing board (45)", "PCI_TSYNC"},
    {-1, "", ""},
};

// Splits a 16-bit status word into a high byte whose meaning depends on the type, a four-bit event
// count and a four-bit event code. For TYPE_SYS, 0x0615 gives "leap_none, sync_ntp, 1 event,
// clock_sync".
const char* statustoa(int type, int st) {
    // Masking as unsigned first keeps a negative st or stray upper bits out of the fields below.
    const auto word = static_cast<unsigned>(st) & 0xffffu;
    const int hi = static_cast<int>(word >> 8);
    const int events = static_cast<int>((word >> 4) & 0xf);
    const int code = static_cast<int>(word & 0xf);
    // The helpers called below take slots of their own while this one is in use. Up to three are
    // live in one call, so the ring must have at least that many.
    char* buf = status_ring_buffer();

    switch (type) {
    case TYPE_SYS:
        // The top two bits of the high byte are the leap code and the other six the
        // synchronisation source.
        std::snprintf(buf, STATUS_RING_SIZE, "%s, %s, %s, %s", getcode(hi >> 6, leap_codes),
                      getcode(hi & 0x3f, sync_codes), getevents(events), getcode(code, sys_codes));
        break;
    case TYPE_PEER: {
        // The high byte serves twice: its upper five bits are flags, its lower three the
        // selection. 0x963a has high byte 0x96, giving "conf, reach, sel_sys.peer, 3 events" and
        // then sys_peer for code 10.
        int n = std::snprintf(buf, STATUS_RING_SIZE, "%s, %s, %s",
                              peer_st_flags(static_cast<std::uint32_t>(hi)),
                              getcode(hi & 0x7, select_codes), getevents(events));
        // After a cut or failed first part, buf + n would lie outside the slot and the remaining
        // size would wrap, so the event is appended only when n is in range.
        if (code != 0 && n >= 0 && static_cast<std::size_t>(n) < STATUS_RING_SIZE)
            std::snprintf(buf + n, STATUS_RING_SIZE - static_cast<std::size_t>(n), ", %s",
                          getcode(code, peer_codes));
        break;
    }
    case TYPE_CLOCK:
        // The high byte plays no part for clocks; codes 7 to 15 have no name and appear as clk_7
        // to clk_15.
        std::snprintf(buf, STATUS_RING_SIZE, "%s, %s", getevents(events),
                      getcode(code, clock_codes));
        break;
    default:
        break;
    }
    return buf;
}

// The flag bits choose the table and are removed before the lookup: 0x83 is peer code 3,
// unreachable, and 0x10a is crypto code 10, host_certificate_expired. A number with neither flag
// is a system event. 0x80 is tested first, so it wins when both are set.
const char* eventstr(int num) {
    if (num & 0x80) return getcode(num & ~0x80, peer_codes);
    if (num & 0x100) return getcode(num & ~0x100, crypto_codes);
    return getcode(num, sys_codes);
}

// The number is looked up whole, so a caller holding a status word must extract the four-bit code
// first.
const char* ceventstr(int num) {
    return getcode(num, clock_codes);
}

// Takes the high byte of a peer status word, not the whole word. The three selection bits may stay
// in, as no row matches them.
const char* peer_st_flags(std::uint32_t pst) {
    return decode_bitflags(pst & 0xff, ", ", peer_st_bits, "peer_st");
}

// 0x3000 gives "ntpport interface", in table order; access bits passed here by mistake would be
// ignored or misnamed.
const char* res_match_flags(std::uint32_t mf) {
    return decode_bitflags(mf & 0xffff, " ", res_match_bits, "");
}

// 0x0180 gives "nomodify notrap".
const char* res_access_flags(std::uint32_t af) {
    return decode_bitflags(af & 0xffff, " ", res_access_bits, "");
}

// Unlike its neighbours it passes the word unmasked; bits above 0x1000 have no row and add
// nothing.
const char* k_st_flags(std::uint32_t st) {
    return decode_bitflags(st, " ", k_st_bits, "kern_st");
}

// Searches by the stored number, not by position, so type 15, whose row holds 0, yields null, and
// refnumtoa then prints the bare numbers. Type 0 finds the first row, UNKNOWN.
const char* clockname(int num) {
    for (const auto& row : clktypes) {
        // Stopping at the end row makes a search for -1 return null too, and not that row's text.
        if (row.code == -1) break;
        if (row.code == num) return row.abbrev;
    }
    return nullptr;
}
