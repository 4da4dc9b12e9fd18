// The Oncore driver's own configuration file, the position it sends the
// receiver, and the receiver's answers to the configuration commands.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "refclock/oncore/oncore.h"

namespace {

// Turns a configuration text into settings of the unit record and sends those settings to the
// receiver. oncore_read_config finds and reads the file, oncore_parse_config splits it into lines,
// and parse_line stores each value; only the start mode waits for the whole text, because it
// depends on whether a full position was given. Later oncore_set_posn and oncore_send_delays build
// commands from the stored values. The answer handlers then write what the receiver reports back
// into the same fields, so after an answer a field may no longer hold the configured value.
constexpr std::size_t CONFIG_NAME = 64;
constexpr std::size_t CONFIG_LINE = 99;       // characters of a line that count
constexpr std::size_t CONFIG_MAX = 64 * 1024; // the most of a file that is read

// The cast matters: std::isspace is undefined for a negative value other than EOF, which a plain
// char above 0x7f can be.
bool is_space(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

void upper(char* s) {
    for (; *s != '\0'; ++s)
        *s = static_cast<char>(std::toupper(static_cast<unsigned char>(*s)));
}

// "DELAY" and "OFFSET": a number and an optional unit, in ns, clamped.
double nanoseconds(const char* value) {
    // Both stay at these defaults when sscanf finds nothing, so a missing number gives 0 and a
    // missing unit means seconds. "1.5 US" gives 1500, "30 NS" gives 30.
    double f = 0;
    char units[2] = {};
    std::sscanf(value, "%lf %1s", &f, units);
    // Compares capitals only, which works because parse_line has put the value in upper case; a
    // lower-case "us" would end up in the default case as seconds.
    switch (units[0]) {
    case 'N':
        break;
    case 'U':
        f *= 1e3;
        break;
    case 'M':
        f *= 1e6;
        break;
    default:
        f *= 1e9;
        break;
    }
    // Anything outside 0 to 1 s becomes 0, not the nearest limit.
    if (!(f >= 0 && f <= 1e9)) f = 0; // NaN too
    return f;
}

// "LAT" and "LON": degrees [minutes [seconds]], the sign from the degrees.
double milliarcseconds(const char* value) {
    // Minutes and seconds that are left out stay 0, so "42.51" and "42 30 36" give the same angle:
    // (42 * 60 + 30) * 60 + 36 = 153036 seconds, or 153036000 mas.
    double d = 0, m = 0, s = 0;
    std::sscanf(value, "%lf %lf %lf", &d, &m, &s);
    // The sign bit is tested, not d < 0, because "-0 30" scans as minus zero degrees and must
    // still give -1800000 mas.
    const double sign = std::signbit(d) ? -1 : 1;
    return sign * 1000 * ((std::fabs(d) * 60 + std::fabs(m)) * 60 + std::fabs(s));
}

// Gives 0 when the text holds no number, so a keyword with no value acts as if 0 had been written.
int integer(const char* value) {
    int i = 0;
    std::sscanf(value, "%d", &i);
    return i;
}

// Tests a prefix, so a longer spelling such as "LATITUDE" also matches "LAT". A new keyword that
// begins with an existing one must be tested before it.
bool begins(const char* keyword, const char* word) {
    return std::strncmp(keyword, word, std::strlen(word)) == 0;
}

// What one text has set so far. The three counts are only compared with 0, so a repeated LAT is no
// error and the last value stands.
struct parse_counts {
    int mode = 0;
    int lat = 0, lon = 0, ht = 0;
};

// One line, cut at its comment and trimmed, of at most CONFIG_LINE characters.
void parse_line(oncore_unit* up, char* line, parse_counts& n) {
    // A '#' starts a comment anywhere, even inside a STATUS path.
    char* hash = std::strchr(line, '#');
    if (hash != nullptr) *hash = '\0';
    // Trailing space goes first, which also drops the CR of a CR LF line; exact comparisons such
    // as that with "OFF" depend on it.
    std::size_t len = std::strlen(line);
    while (len > 0 && is_space(line[len - 1]))
        line[--len] = '\0';
    while (is_space(*line))
        ++line;
    if (*line == '\0') return;

    // The keyword is put in upper case in place and gets no terminator; cp stays at its end to
    // mark where the rest of the line starts.
    char* cp = line;
    while (*cp != '\0' && !is_space(*cp) && *cp != '=') {
        *cp = static_cast<char>(std::toupper(static_cast<unsigned char>(*cp)));
        ++cp;
    }
    // Skips any mix of blanks and '=', so "LAT 42", "LAT=42" and "LAT = 42" leave value at the
    // same text. With nothing after the keyword it points to the empty string.
    char* value = cp;
    while (*value != '\0' && (is_space(*value) || *value == '='))
        ++value;
    // Decided before the rest is put in upper case: a file path must keep its case, while units
    // and words like "off" may be written either way.
    const bool keeps_case = begins(line, "STATUS") || begins(line, "SHMEM");
    if (!keeps_case) upper(cp);

    if (keeps_case) {
        std::snprintf(up->status_path, sizeof up->status_path, "%s", value);
    } else if (begins(line, "LAT")) {
        up->lat_mas = milliarcseconds(value);
        ++n.lat;
    } else if (begins(line, "LON")) {
        up->lon_mas = milliarcseconds(value);
        ++n.lon;
    } else if (begins(line, "HT")) {
        double f = 0;
        char units[2] = {};
        std::sscanf(value, "%lf %1s", &f, units);
        // Only F for feet is converted, any other unit counts as metres: "100 F" is 30.48 m and is
        // stored as 3048 cm.
        if (units[0] == 'F') f *= 0.3048;
        up->height_cm = 100 * f;
        ++n.ht;
    } else if (begins(line, "DELAY")) {
        const double f = nanoseconds(value);
        if (f > 999999)
            oncore_log_f(up, LOG_WARNING, "PPS Cable delay of %fns out of Range, ignored", f);
        else
            up->cable_delay = static_cast<uint32_t>(f);
    } else if (begins(line, "OFFSET")) {
        const double f = nanoseconds(value);
        if (f > 999999999)
            oncore_log_f(up, LOG_WARNING, "PPS Offset of %fns out of Range, ignored", f);
        else
            up->pps_offset = static_cast<int32_t>(f);
    } else if (begins(line, "MODE")) {
        n.mode = integer(value);
        // Keeps the mode in 0 to 4, with 4, the mode also used when there is no file, for anything
        // else.
        if (n.mode < 0 || n.mode > 4) n.mode = 4;
    } else if (begins(line, "ASSERT")) {
        up->pps_assert = 1;
    } else if (begins(line, "CLEAR")) {
        up->pps_assert = 0;
    } else if (begins(line, "HARDPPS")) {
        up->hardpps = 1;
    } else if (begins(line, "POSN2D")) {
        up->status_posn_mode = 2;
    } else if (begins(line, "POSN3D")) {
        up->status_posn_mode = 3;
    } else if (begins(line, "CHAN")) {
        const int i = integer(value);
        // Any other number leaves the setting as it was.
        if (i == 6 || i == 8 || i == 12) up->chan_config = static_cast<int8_t>(i);
    } else if (begins(line, "TRAIM")) {
        // Only an exact NO or OFF turns it off; the bare keyword turns it on.
        up->traim_config = std::strcmp(value, "NO") == 0 || std::strcmp(value, "OFF") == 0 ? 0 : 1;
    } else if (begins(line, "MASK")) {
        const int i = integer(value);
        // The accepted range, 0 to 89, cannot collide with 0xff, which oncore_send_delays takes as
        // no mask configured.
        if (i >= 0 && i < 90) up->mask_angle = static_cast<uint8_t>(i);
    } else if (begins(line, "PPSCONTROL")) {
        // The numbers follow the order of the names in oncore_msg_Gc, where 0 is OFF.
        if (std::strcmp(value, "ON") == 0 || std::strcmp(value, "CONTINUOUS") == 0)
            up->pps_control = 1;
        else if (std::strcmp(value, "SATELLITE") == 0)
            up->pps_control = 2;
        else if (std::strcmp(value, "TRAIM") == 0)
            up->pps_control = 3;
        else
            oncore_log_f(up, LOG_WARNING, "Unknown value \"%s\" for PPSCONTROL, ignored", line);
    }
}

// The first configuration file of the search order, at most CONFIG_MAX
// octets of it into text; its name in name, false when there is none.
// Only regular files are read, and without blocking: a FIFO or device
// there must not hold up start.
bool find_config(oncore_unit* up, char* text, std::size_t* size, char (&name)[CONFIG_NAME]) {
    // The directory is the outer loop, so the shared /etc/ntp/ntp.oncore is taken before
    // /etc/ntp.oncore.0. For unit 0 the search begins with /etc/ntp/ntp.oncore.0, then
    // /etc/ntp/ntp.oncore0.
    static constexpr const char* dirs[] = {"/etc/ntp", "/etc"};
    for (const char* dir : dirs) {
        for (int pattern = 0; pattern < 3; ++pattern) {
            if (pattern == 0)
                std::snprintf(name, sizeof name, "%s/ntp.oncore.%d", dir, up->unit);
            else if (pattern == 1)
                std::snprintf(name, sizeof name, "%s/ntp.oncore%d", dir, up->unit);
            else
                std::snprintf(name, sizeof name, "%s/ntp.oncore", dir);
            const int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            if (fd < 0) continue;
            struct stat st {};
            // Checks the open descriptor and not the path, so the file tested is the one that is
            // read, even if the name is replaced in between.
            if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
                close(fd);
                oncore_log_f(up, LOG_WARNING, "%s is not a regular file, ignored", name);
                continue;
            }
            *size = 0;
            ssize_t got;
            // Repeats because read may return less than asked for. An error ends the loop like the
            // end of the file, and what has arrived is used; an empty file still counts as found
            // and ends the search.
            while (*size < CONFIG_MAX && (got = read(fd, text + *size, CONFIG_MAX - *size)) > 0)
                *size += static_cast<std::size_t>(got);
            close(fd);
            return true;
        }
    }
    return false;
}

// A 32-bit field of a position, its double cut to what fits.
uint32_t to_s32(double v) {
    // The limits are applied before the cast because converting a double that does not fit an
    // int32_t is undefined. In between, the fraction is cut toward zero.
    if (!(v > INT32_MIN)) return static_cast<uint32_t>(INT32_MIN); // NaN too
    if (v > INT32_MAX) return static_cast<uint32_t>(INT32_MAX);
    return static_cast<uint32_t>(static_cast<int32_t>(v));
}

// Copies a template and stores the fields big-endian, one after the other, from octet 2. The
// caller must see that 2 + 4 * fields is at most N; octets beyond the last field keep the
// template's value. Three fields in oncore_cmd_As fill octets 2 to 13 of 15.
template <std::size_t N>
void send_with(oncore_unit* up, const uint8_t (&tmpl)[N], std::initializer_list<uint32_t> fields) {
    uint8_t cmd[N];
    std::memcpy(cmd, tmpl, N);
    std::size_t at = 2;
    for (uint32_t f : fields) {
        oncore_put32(cmd + at, f);
        at += 4;
    }
    oncore_sendmsg(up, cmd);
}

} // namespace

// Works on a view that needs no terminating NUL and changes only copies of its lines. Settings the
// text does not name keep their values, except position_known and init_mode, which are set on
// every call.
void oncore_parse_config(oncore_unit* up, std::string_view text, const char* name) {
    parse_counts n;
    while (!text.empty()) {
        // find gives npos when the last line has no newline; the minimum turns that into the rest
        // of the text.
        const std::size_t end = std::min(text.find('\n'), text.size());
        // Characters past a line's 99th are not part of it.
        char line[CONFIG_LINE + 1];
        const std::size_t len = std::min(end, CONFIG_LINE);
        std::memcpy(line, text.data(), len);
        line[len] = '\0';
        // A NUL in the line ends it.
        parse_line(up, line, n);
        // Steps over the whole line and its newline, so the tail of a 150-character line is
        // dropped and not read as a line of its own. The minimum keeps the step inside the text
        // when there is no newline.
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    up->position_known = 1;
    if (n.lat == 0 || n.lon == 0 || n.ht == 0) {
        oncore_log_f(up, LOG_WARNING, "ONCORE: incomplete data on %s", name);
        up->position_known = 0;
        // Modes 1 and 3 rely on a given position. Without one each becomes the next mode, 1 to 2
        // and 3 to 4, so the result stays within 4.
        if (n.mode == 1 || n.mode == 3) {
            oncore_log_f(up, LOG_WARNING,
                         "Input Mode = %d, but no/incomplete position, mode set to %d", n.mode,
                         n.mode + 1);
            ++n.mode;
        }
    }
    up->init_mode = static_cast<uint8_t>(n.mode);
    oncore_log_f(up, LOG_INFO, "Input mode = %d", n.mode);
}

void oncore_read_config(oncore_unit* up) {
    const auto text = std::make_unique<char[]>(CONFIG_MAX);
    std::size_t size = 0;
    char name[CONFIG_NAME];
    if (!find_config(up, text.get(), &size, name)) {
        // No file means mode 4, whereas a file without a MODE line leaves the mode at 0.
        up->init_mode = 4;
        return;
    }
    oncore_parse_config(up, {text.get(), size}, name);
}

// Sends the 0 commands first, then the stored position, then the command ending in 1. Receivers
// with 12 channels take the Gd and Ga commands, others At, Av and the separate Ad, Ae and Af. The
// position fields must be final before the call, as oncore_ss makes sure.
void oncore_set_posn(oncore_unit* up) {
    if (up->channels == 12) {
        oncore_sendmsg(up, oncore_cmd_Gd0);
    } else {
        oncore_sendmsg(up, oncore_cmd_At0);
        oncore_sendmsg(up, oncore_cmd_Av0);
    }
    // In mode 0 no position is sent, and the receiver is left with the 0 commands alone.
    if (up->init_mode == 0) return;
    const uint32_t lat = to_s32(up->lat_mas), lon = to_s32(up->lon_mas), ht = to_s32(up->height_cm);
    send_with(up, oncore_cmd_As, {lat, lon, ht});
    send_with(up, oncore_cmd_Au, {ht});
    if (up->channels == 12) {
        send_with(up, oncore_cmd_Ga, {lat, lon, ht});
        oncore_sendmsg(up, oncore_cmd_Gd1);
    } else {
        send_with(up, oncore_cmd_Ad, {lat});
        send_with(up, oncore_cmd_Ae, {lon});
        send_with(up, oncore_cmd_Af, {ht});
        oncore_sendmsg(up, oncore_cmd_At1);
    }
}

void oncore_send_delays(oncore_unit* up) {
    send_with(up, oncore_cmd_Az, {up->cable_delay});
    // The cast keeps the bit pattern of a negative offset, which oncore_msg_Ay reads back as
    // signed.
    send_with(up, oncore_cmd_Ay, {static_cast<uint32_t>(up->pps_offset)});
    if (up->mask_angle != 0xff) {
        uint8_t cmd[sizeof oncore_cmd_Ag];
        std::memcpy(cmd, oncore_cmd_Ag, sizeof cmd);
        cmd[2] = up->mask_angle;
        oncore_sendmsg(up, cmd);
    }
}

// The status file, the almanac kept in it, the site survey, the height
// difference and the periodic position samples are not kept yet: these
// steps leave the receiver as it is, and a survey it started runs on.
void oncore_init_shmem(oncore_unit*) {}
void oncore_load_almanac(oncore_unit*) {}
void oncore_ss(oncore_unit*) {}
void oncore_compute_dH(oncore_unit*) {}
void oncore_shmem_get_3D(oncore_unit*) {}
void oncore_msg_As(oncore_unit*, const uint8_t*, std::size_t) {}
void oncore_msg_Cb(oncore_unit*, const uint8_t*, std::size_t) {}
void oncore_msg_Ga(oncore_unit*, const uint8_t*, std::size_t) {}
void oncore_msg_Gb(oncore_unit*, const uint8_t*, std::size_t) {}

void oncore_msg_At(oncore_unit* up, const uint8_t* msg, std::size_t) {
    // Any At answer sets this, whatever its value; oncore_shmem_get_3D then uses the At commands
    // instead of Av alone.
    up->seen_posn_hold = 1;
    // Octets 0 to 3 are "@@" and the identifier, so parameters start at octet 4. Only the value 2,
    // as sent by oncore_cmd_At2, confirms the survey under test; other answers leave the state
    // alone.
    if (up->survey_state == ONCORE_SS_TESTING && msg[4] == 2) {
        oncore_log(up, LOG_NOTICE, "Initiating hardware 3D site survey");
        oncore_log(up, LOG_NOTICE, "SSstate = ONCORE_SS_HW");
        up->survey_state = ONCORE_SS_HW;
    }
}

void oncore_msg_Ag(oncore_unit* up, const uint8_t* msg, std::size_t) {
    up->mask_angle = msg[4];
    oncore_log_f(up, LOG_INFO, "Satellite mask angle %s %d degrees",
                 up->state == ONCORE_RUN ? "is" : "set to", up->mask_angle);
}

void oncore_msg_Ay(oncore_unit* up, const uint8_t* msg, std::size_t) {
    // Only the first answer is taken. It replaces the configured offset with the receiver's, and
    // the flag keeps later answers from changing or logging it again.
    if (up->seen_pps_offset) return;
    up->seen_pps_offset = 1;
    up->pps_offset = oncore_s32(msg + 4);
    oncore_log_f(up, LOG_INFO, "PPS Offset is set to %ld ns", static_cast<long>(up->pps_offset));
}

void oncore_msg_Az(oncore_unit* up, const uint8_t* msg, std::size_t) {
    if (up->seen_cable_delay) return;
    up->seen_cable_delay = 1;
    up->cable_delay = oncore_u32(msg + 4);
    oncore_log_f(up, LOG_INFO, "Cable delay is set to %ld ns", static_cast<long>(up->cable_delay));
}

void oncore_msg_Bd(oncore_unit* up, const uint8_t* msg, std::size_t) {
    oncore_log_f(up, LOG_NOTICE, "Bd: Almanac %s, week = %d, t = %d, %d SVs: %x",
                 msg[4] != 0 ? "LOADED" : "(NONE)", msg[5], msg[6], msg[7], oncore_u32(msg + 8));
}

void oncore_msg_Gc(oncore_unit* up, const uint8_t* msg, std::size_t) {
    static constexpr const char* names[] = {"OFF", "ON", "SATELLITE", "TRAIM"};
    up->pps_control_seen = 1;
    // The octet comes from the receiver, so it is checked before it indexes the four names.
    oncore_log_f(up, LOG_INFO, "PPS Control set to %s", msg[4] < 4 ? names[msg[4]] : "?");
}
