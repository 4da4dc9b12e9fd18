// Statistics lines, the drift file, the pid file, the leap-second file and
// the key file name.
#include "ntp_util.h"
#include "pid_file.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "control_server.h"
#include "ntp_leapsec.h"
#include "ntp_loopfilter.h"
#include "ntp_monitor.h"
#include "ntp_proto.h"
#include "ntp_proto_settings.h"
#include "quor/authreadkeys.h"
#include "quor/emalloc.h"
#include "quor/globals.h"
#include "quor/lib_strbuf.h"
#include "quor/msyslog.h"
#include "quor/ntp_calendar.h"
#include "quor/safe_files.h"
#include "quor/systime.h"
#include "quor/textconv.h"

filegen peerstats;
filegen loopstats;
filegen clockstats;
filegen rawstats;
filegen sysstats;
filegen protostats;
filegen cryptostats;
filegen timingstats;

char statsdir[STATSDIR_SIZE] = "/var/NTP/";
char* stats_drift_file = nullptr;
char* stats_temp_file = nullptr;
double prev_drift_comp = 0;
double wander_resid = 0;
double wander_threshold = 1e-7;
char* leapseconds_file = nullptr;
struct stat leapseconds_file_sb1;
struct stat leapseconds_file_sb2;
char* key_file_name = nullptr;

namespace {

constexpr unsigned long MJD_1900 = 15020; // Modified Julian Day of 1900-01-01
constexpr const char* DEFAULT_STATSDIR = "/var/NTP/";
constexpr double DEFAULT_WANDER_THRESHOLD = 1e-7;
constexpr int event_tai = 14;               // system event: TAI offset known
constexpr int leap_build_limit = 1;         // drop transitions before the build
constexpr std::size_t drift_text_max = 256; // what is read of a drift file
constexpr mode_t file_mode = 0644;          // never world-writable
constexpr const char* temp_suffix = ".TEMP";

// The registered name of each generation, in registration order.
struct stats_stream {
    const char* name;
    filegen* gen;
};
const stats_stream streams[] = {
    {"peerstats", &peerstats},     {"loopstats", &loopstats},     {"clockstats", &clockstats},
    {"rawstats", &rawstats},       {"sysstats", &sysstats},       {"protostats", &protostats},
    {"cryptostats", &cryptostats}, {"timingstats", &timingstats},
};

const char* statsdir_text() {
    return statsdir;
}

void replace_text(char*& slot, const char* text) {
    std::free(slot);
    slot = text != nullptr ? estrdup(text) : nullptr;
}

bool empty_name(const char* name) {
    return name == nullptr || *name == '\0';
}

// ---- statistics lines ---------------------------------------------------------

// The first two fields of every line: the Modified Julian Day and the
// seconds of that day. The 32-bit seconds are unfolded into their era
// first, so the day stays right after the 2036 era change.
struct line_stamp {
    unsigned long day;
    const char* secs;
};

line_stamp stamp_of(lfp now) {
    const vint64 full = ntpcal_ntp_to_ntp(now.seconds, nullptr);
    vint64 days = full / SECSPERDAY;
    vint64 secs = full % SECSPERDAY;
    if (secs < 0) {
        secs += SECSPERDAY;
        --days;
    }
    return {static_cast<unsigned long>(days + static_cast<vint64>(MJD_1900)),
            dolfptoa(static_cast<uint32_t>(secs), now.fraction, 0, 3, 0)};
}

// Opens or rolls over the stream's file for now; the stream to write the
// line into, or null when statistics are off or no file is open.
FILE* begin_line(filegen& gen, line_stamp& stamp) {
    if (!stats_control) return nullptr;
    lfp now{};
    get_systime(&now);
    filegen_setup(&gen, now.seconds);
    if (gen.stream == nullptr) return nullptr;
    stamp = stamp_of(now);
    return gen.stream;
}

const char* addr_text(const sockaddr_u* addr) {
    return addr != nullptr ? socktoa(addr) : "0.0.0.0";
}

// Free text of a line with its control characters shown as "?", so that
// no text (a device's time code, a name from the network) can end the line
// early or forge another one.
std::string line_text(const char* text) {
    std::string out = text != nullptr ? text : "";
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return out;
}

const char* stamp_text(const lfp* ts) {
    return ts != nullptr ? dolfptoa(ts->seconds, ts->fraction, 0, 9, 0) : "0.000000000";
}

// A line of an address and free text, as the clock and crypto statistics
// write them.
void record_addr_text(filegen& gen, const sockaddr_u* addr, const char* text) {
    line_stamp st{};
    FILE* fp = begin_line(gen, st);
    if (fp == nullptr) return;
    std::fprintf(fp, "%lu %s %s %s\n", st.day, st.secs, addr_text(addr), line_text(text).c_str());
    std::fflush(fp);
}

// ---- drift file -----------------------------------------------------------------

bool write_all(int fd, const char* text, std::size_t len) {
    while (len > 0) {
        const ssize_t n = write(fd, text, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

// The directory part of a file name, for syncing the rename.
std::string dir_of(const char* name) {
    const char* slash = std::strrchr(name, '/');
    if (slash == nullptr) return ".";
    if (slash == name) return "/";
    return std::string(name, static_cast<std::size_t>(slash - name));
}

void sync_dir_of(const char* name) {
    const int fd = open(dir_of(name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return; // the rename itself is done; this only makes it durable sooner
    fsync(fd);
    close(fd);
}

// Writes the temporary file, flushed to disk, so that the rename leaves
// either the old drift file or the complete new one, never an empty one.
bool write_temp_drift(double freq_ppm) {
    char text[400];
    const int len = std::snprintf(text, sizeof text, "%.3f\n", freq_ppm);
    if (len < 0 || static_cast<std::size_t>(len) >= sizeof text) {
        errno = EINVAL;
        msyslog(LOG_ERR, "frequency file %s: %m", stats_temp_file);
        return false;
    }
    fd_closer fd{open_output_file(stats_temp_file, output_mode::truncate, file_mode,
                                  "temporary drift file")};
    if (fd.fd < 0) {
        msyslog(LOG_ERR, "frequency file %s: %m", stats_temp_file);
        return false;
    }
    const bool ok = write_all(fd.fd, text, static_cast<std::size_t>(len)) && fsync(fd.fd) == 0;
    const int closed = close(fd.fd);
    fd.fd = -1;
    if (!ok || closed != 0) {
        msyslog(LOG_ERR, "frequency file %s: %m", stats_temp_file);
        unlink(stats_temp_file);
        return false;
    }
    return true;
}

bool write_drift_file(double freq_ppm) {
    if (!write_temp_drift(freq_ppm)) return false;
    if (rename(stats_temp_file, stats_drift_file) != 0) {
        msyslog(LOG_WARNING, "Unable to rename temp drift file %s to %s, %m", stats_temp_file,
                stats_drift_file);
        unlink(stats_temp_file);
        return false;
    }
    sync_dir_of(stats_drift_file);
    return true;
}

// The frequency (PPM) at the start of a drift file, read the way "%lf"
// reads it: white space skipped, one number, whatever follows it ignored
// ("12.5 junk" is 12.5). The discipline clamps the value to its frequency
// limit at drift initialisation. Only the first drift_text_max octets are
// read (`whole` says they are all of the file), so a number that runs to
// their end may go on and is not trusted; neither is a value that is not
// finite (nan, inf, an overflow).
bool parse_drift_text(const char* text, std::size_t len, bool whole, double& freq_ppm) {
    double value = 0;
    int used = 0;
    if (std::sscanf(text, "%lf%n", &value, &used) != 1) return false;
    if (!whole && static_cast<std::size_t>(used) >= len) return false;
    if (!std::isfinite(value)) return false;
    freq_ppm = value;
    return true;
}

void read_drift_file(const char* name) {
    // Only the first octets are read, so there is no size limit; a device
    // or FIFO in its place is refused and logged like any other junk.
    const file_ptr fp(fopen_input_file(name, NO_SIZE_LIMIT, "drift file"));
    if (fp == nullptr) return; // no drift file yet: the discipline measures the frequency
    char text[drift_text_max + 1];
    const std::size_t n = std::fread(text, 1, sizeof text, fp.get());
    const bool whole = n <= drift_text_max;
    const std::size_t len = whole ? n : drift_text_max;
    text[len] = '\0';
    double freq_ppm = 0;
    if (!parse_drift_text(text, len, whole, freq_ppm)) {
        msyslog(LOG_ERR, "format error frequency file %s", name);
        return;
    }
    loop_config(LOOP_FREQ, freq_ppm);
    prev_drift_comp = drift_comp;
}

// ---- stats_config items -----------------------------------------------------------

void config_drift_file(const char* name) {
    if (empty_name(name)) return;
    replace_text(stats_drift_file, name);
    replace_text(stats_temp_file, (std::string(name) + temp_suffix).c_str());
    read_drift_file(name);
}

void config_statsdir(const char* name) {
    if (name == nullptr) return;
    const std::size_t len = std::strlen(name);
    if (len >= STATSDIR_SIZE - 1) {
        msyslog(LOG_ERR, "statsdir too long (>%d, sigh)", static_cast<int>(STATSDIR_SIZE - 2));
        return;
    }
    std::memcpy(statsdir, name, len + 1);
    if (len > 0 && statsdir[len - 1] != '/') {
        statsdir[len] = '/';
        statsdir[len + 1] = '\0';
    }
    filegen_statsdir();
}

void config_pid_file(const char* name) {
    if (empty_name(name)) return;
    // Emptied only once it is known to be our own regular file: a link or
    // someone else's file put in its place is left alone.
    fd_closer fd{open_output_file(name, output_mode::truncate, file_mode, "pid file")};
    if (fd.fd < 0) {
        msyslog(LOG_ERR, "pid file %s: %m", name);
        return;
    }
    remember_pid_file(name);
    char text[24];
    const int len = std::snprintf(text, sizeof text, "%d", static_cast<int>(getpid()));
    if (!write_all(fd.fd, text, static_cast<std::size_t>(len)))
        msyslog(LOG_ERR, "pid file %s: %m", name);
}

void report_leap_table() {
    leap_signature sig{};
    leapsec_getsig(&sig);
    lfp now{};
    get_systime(&now);
    const char* expiry = leapsec_expired(now.seconds, nullptr) ? "expired" : "expires";
    mprintf_event(event_tai, nullptr, "%d leap %s %s %s", sig.taiof, fstostr(sig.ttime), expiry,
                  fstostr(sig.expire));
}

// A leap-second file is read only when it is a regular file of a sane
// size (a directory would read as an empty table).
FILE* open_leap_file(const char* name) {
    return fopen_input_file(name, MAX_LEAP_FILE_SIZE, "leapseconds file");
}

// Every failure leaves the table loaded before in force, and says so.
void keep_leap_table(const char* name) {
    msyslog(LOG_ERR, "leapseconds file %s not loaded, the leap-second table stays as it was", name);
}

void config_leap_file(const char* name) {
    if (empty_name(name)) return;
    replace_text(leapseconds_file, name);
    const file_ptr fp(open_leap_file(leapseconds_file));
    if (fp == nullptr) {
        msyslog(LOG_ERR, "leapseconds file %s: %m", leapseconds_file);
        keep_leap_table(leapseconds_file);
        return;
    }
    if (fstat(fileno(fp.get()), &leapseconds_file_sb1) != 0) {
        msyslog(LOG_ERR, "leapseconds: stat(%s) failed: %m", leapseconds_file);
        keep_leap_table(leapseconds_file);
        return;
    }
    if (!leapsec_load_file(fp.get(), leap_build_limit)) {
        msyslog(LOG_ERR, "format error leapseconds file %s", leapseconds_file);
        keep_leap_table(leapseconds_file);
        return;
    }
    report_leap_table();
}

bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

} // namespace

// ---- set-up -----------------------------------------------------------------------

void init_util() {
    static bool exit_hook_set = false;
    replace_text(stats_drift_file, nullptr);
    replace_text(stats_temp_file, nullptr);
    replace_text(leapseconds_file, nullptr);
    replace_text(key_file_name, nullptr);
    std::strcpy(statsdir, DEFAULT_STATSDIR);
    prev_drift_comp = 0;
    wander_resid = 0;
    wander_threshold = DEFAULT_WANDER_THRESHOLD;
    leapseconds_file_sb1 = {};
    leapseconds_file_sb2 = {};

    for (const stats_stream& s : streams)
        filegen_register(statsdir, s.name, s.gen);
    filegen_statsdir_source = statsdir_text;
    step_callback = quord_time_stepped;
    if (!exit_hook_set) {
        exit_hook_set = true;
        std::atexit(uninit_util);
    }
}

void uninit_util() {
    replace_text(stats_drift_file, nullptr);
    replace_text(stats_temp_file, nullptr);
    replace_text(leapseconds_file, nullptr);
    replace_text(key_file_name, nullptr);
    for (const stats_stream& s : streams)
        if (filegen_get(s.name) == s.gen) filegen_unregister(s.name);
}

void stats_config(int item, const char* invalue) {
    switch (item) {
    case STATS_DRIFTFILE:
        config_drift_file(invalue);
        break;
    case STATS_STATSDIR:
        config_statsdir(invalue);
        break;
    case STATS_PIDFILE:
        config_pid_file(invalue);
        break;
    case STATS_LEAPFILE:
        config_leap_file(invalue);
        break;
    default:
        break;
    }
}

// ---- hourly -----------------------------------------------------------------------

void write_stats() {
    record_sys_stats();
    if (stats_drift_file == nullptr) return;
    if (debug >= 1)
        mprintf("write_stats: frequency %.6lf thresh %.6lf, freq %.6lf\n",
                (prev_drift_comp - drift_comp) * 1e6, wander_resid * 1e6, drift_comp * 1e6);
    if (std::fabs(prev_drift_comp - drift_comp) < wander_resid) {
        wander_resid *= 0.5;
        return;
    }
    prev_drift_comp = drift_comp;
    wander_resid = wander_threshold;
    // A file that could not be written is tried again at the next hour,
    // whether or not the frequency moves by then.
    if (!write_drift_file(drift_comp * 1e6)) wander_resid = 0;
}

// ---- the streams ------------------------------------------------------------------

void record_peer_stats(const sockaddr_u* addr, int status, double offset, double delay,
                       double dispersion, double jitter) {
    line_stamp st{};
    FILE* fp = begin_line(peerstats, st);
    if (fp == nullptr) return;
    std::fprintf(fp, "%lu %s %s %x %.9f %.9f %.9f %.9f\n", st.day, st.secs, addr_text(addr),
                 static_cast<unsigned int>(status), offset, delay, dispersion, jitter);
    std::fflush(fp);
}

void record_loop_stats(double offset, double freq, double jitter, double wander, int spoll) {
    line_stamp st{};
    FILE* fp = begin_line(loopstats, st);
    if (fp == nullptr) return;
    std::fprintf(fp, "%lu %s %.9f %.3f %.9f %.6f %d\n", st.day, st.secs, offset, freq * 1e6, jitter,
                 wander * 1e6, spoll);
    std::fflush(fp);
}

void record_clock_stats(const sockaddr_u* addr, const char* text) {
    record_addr_text(clockstats, addr, text);
}

int mprintf_clock_stats(const sockaddr_u* addr, const char* fmt, ...) {
    char msg[512];
    va_list ap;
    va_start(ap, fmt);
    const int rc = mvsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    if (stats_control) record_clock_stats(addr, msg);
    return rc;
}

namespace {
// A text reference identifier comes from the server's packet: an octet that
// is blank or not printable ASCII shows as ".", so a hostile server cannot
// break the line or shift its fields.
const char* stats_refid(uint32_t refid, int stratum) {
    char* text = refid_str(refid, stratum);
    for (char* p = text; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c <= 0x20 || c >= 0x7f) *p = '.';
    }
    return text;
}
} // namespace

void record_raw_stats(const sockaddr_u* srcadr, const sockaddr_u* dstadr, const lfp* t1,
                      const lfp* t2, const lfp* t3, const lfp* t4, int leap, int version, int mode,
                      int stratum, int ppoll, int precision, double root_delay,
                      double root_dispersion, uint32_t refid) {
    line_stamp st{};
    FILE* fp = begin_line(rawstats, st);
    if (fp == nullptr) return;
    std::fprintf(fp, "%lu %s %s %s %s %s %s %s %d %d %d %d %d %d %.6f %.6f %s\n", st.day, st.secs,
                 addr_text(srcadr), dstadr != nullptr ? socktoa(dstadr) : "-", stamp_text(t1),
                 stamp_text(t2), stamp_text(t3), stamp_text(t4), leap, version, mode, stratum,
                 ppoll, precision, root_delay, root_dispersion, stats_refid(refid, stratum));
    std::fflush(fp);
}

void record_sys_stats() {
    line_stamp st{};
    FILE* fp = begin_line(sysstats, st);
    if (fp == nullptr) return;
    std::fprintf(fp, "%lu %s %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu\n", st.day, st.secs,
                 current_time - sys_stattime, sys_received, sys_processed, sys_newversion,
                 sys_oldversion, sys_restricted, sys_badlength, sys_badauth, sys_declined,
                 sys_limitrejected, sys_kodsent);
    std::fflush(fp);
    proto_clr_stats();
}

void record_proto_stats(const char* text) {
    line_stamp st{};
    FILE* fp = begin_line(protostats, st);
    if (fp == nullptr) return;
    std::fprintf(fp, "%lu %s %s\n", st.day, st.secs, line_text(text).c_str());
    std::fflush(fp);
}

void record_crypto_stats(const sockaddr_u* addr, const char* text) {
    record_addr_text(cryptostats, addr, text);
}

// ---- leap-second file -----------------------------------------------------------

int check_leap_file() {
    if (leapseconds_file == nullptr) return 2147483647;
    lfp now{};
    get_systime(&now);
    const file_ptr fp(open_leap_file(leapseconds_file));
    if (fp == nullptr) {
        msyslog(LOG_ERR, "check_leap_file: fopen(%s): %m", leapseconds_file);
        return -1;
    }
    if (fstat(fileno(fp.get()), &leapseconds_file_sb2) != 0) {
        msyslog(LOG_ERR, "check_leap_file: stat(%s): %m", leapseconds_file);
        return -1;
    }
    if (!same_time(leapseconds_file_sb2.st_mtim, leapseconds_file_sb1.st_mtim) ||
        !same_time(leapseconds_file_sb2.st_ctim, leapseconds_file_sb1.st_ctim)) {
        leapseconds_file_sb1 = leapseconds_file_sb2;
        if (!leapsec_load_file(fp.get(), leap_build_limit)) {
            msyslog(LOG_ERR, "format error leapseconds file %s", leapseconds_file);
            keep_leap_table(leapseconds_file);
            return -1;
        }
    }
    const int32_t days = leapsec_daystolive(now.seconds, nullptr);
    return days < 0 ? 0 : days;
}

char* fstostr(uint32_t ntp_stamp) {
    char* buf = lib_getbuf();
    ntpcal_date tm{};
    if (ntpcal_ntp_to_date(&tm, ntp_stamp, nullptr) < 0)
        std::snprintf(buf, LIB_BUFLENGTH, "ntpcal_ntp_to_date: %ld: range error",
                      static_cast<long>(ntp_stamp));
    else
        std::snprintf(buf, LIB_BUFLENGTH, "%04d%02d%02d%02d%02d", tm.year, tm.month, tm.monthday,
                      tm.hour, tm.minute);
    return buf;
}

// ---- keys -------------------------------------------------------------------------

void getauthkeys(const char* keyfile) {
    if (empty_name(keyfile)) return;
    replace_text(key_file_name, keyfile);
    authreadkeys(key_file_name);
}

void rereadkeys() {
    if (key_file_name != nullptr) authreadkeys(key_file_name);
}

// ---- clock steps ------------------------------------------------------------------

void quord_time_stepped() {
    if (mon_enabled == MON_OFF) return;
    // Addresses and times heard before the step mean nothing after it.
    const int reasons = mon_enabled;
    mon_stop(reasons);
    mon_start(reasons);
}
