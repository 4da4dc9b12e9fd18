// Logging to the system log, a log file or the terminal; see
// include/quor/msyslog.h.
#include "quor/msyslog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "isc/assertions.h"
#include "quor/emalloc.h"
#include "quor/globals.h"
#include "quor/safe_files.h"
#include "quor/textconv.h"

// Formats messages and sends them to the system log, else to an open log file, else to the
// terminal, which can also get a copy. Text arrives through msyslog or straight at addto_syslog,
// and "%m" is expanded in the format before the ordinary conversions run, so errno has to be
// caught on entry. init_logging sets the program name and the syslog connection, while
// change_logfile swaps the destination. Log and trace writers share the delivering flag, which
// turns a message from a signal handler into a bare write.
int syslogit = 1;
FILE* syslog_file = nullptr;
char* syslog_fname = nullptr;
char* syslog_abs_fname = nullptr;
int msyslog_term = 0;
int msyslog_term_pid = 1;
int msyslog_include_timestamp = 1;
uint32_t ntp_syslogmask = ~uint32_t{0};

namespace {

constexpr size_t kFmtSize = 256;  // expanded format
constexpr size_t kMsgSize = 1024; // one message
constexpr size_t kErrTextSize = 256;
constexpr uint32_t kInitialMask = ~uint32_t{0};

const char* prev_progname = nullptr;
const char* prog_basename = "";
bool daemon_mode = false;
bool null_sink = false;
// Set while a message or trace is being written; set on entry means a
// signal handler logged in the middle of it.
volatile sig_atomic_t delivering = 0;

const char* after_last_slash(const char* name) {
    const char* slash = std::strrchr(name, '/');
    return slash != nullptr ? slash + 1 : name;
}

const char* base_name() {
    // Only the pointer is compared, so the cached base name is renewed when progname points
    // elsewhere, not when the text behind the same pointer changes.
    if (progname != prev_progname) {
        prev_progname = progname;
        prog_basename = progname != nullptr ? after_last_slash(progname) : "";
    }
    return prog_basename;
}

// A nested delivery touches no stream and no lock: one write(2) to stderr.
void deliver_nested(const char* msg) {
    const size_t len = std::strlen(msg);
    ssize_t ignored = write(STDERR_FILENO, msg, len);
    if (len == 0 || msg[len - 1] != '\n') ignored = write(STDERR_FILENO, "\n", 1);
    (void)ignored;
}

void write_terminal(int level, const char* stamp, int pid, const char* msg, const char* nl) {
    // Smaller levels are more severe: LOG_ERR (3) goes to stderr, LOG_WARNING (4) to stdout.
    FILE* term = level <= LOG_ERR ? stderr : stdout;
    if (msyslog_include_timestamp) std::fprintf(term, "%s ", stamp);
    if (msyslog_term_pid) std::fprintf(term, "%s[%d]: ", base_name(), pid);
    std::fprintf(term, "%s%s", msg, nl);
    std::fflush(term);
}

void write_file(const char* stamp, int pid, const char* msg, const char* nl) {
    if (msyslog_include_timestamp) std::fprintf(syslog_file, "%s ", stamp);
    std::fprintf(syslog_file, "%s[%d]: %s%s", base_name(), pid, msg, nl);
    std::fflush(syslog_file);
}

// "/dir/" + name, dropping one trailing slash of the directory; the name
// unchanged when the current directory cannot be read.
char* absolute_log_name(const char* fname) {
    if (fname[0] == '/') return estrdup_impl(fname);
    char cwd[512];
    if (getcwd(cwd, sizeof cwd) == nullptr) return estrdup_impl(fname);
    int cwdlen = int(std::strlen(cwd));
    if (cwdlen > 1 && cwd[cwdlen - 1] == '/') --cwdlen;
    // Room for the slash and the final zero: "/var/log" with "q.log" needs 8 + 1 + 5 + 1 = 15
    // bytes.
    const size_t need = size_t(cwdlen) + 1 + std::strlen(fname) + 1;
    auto* abs = static_cast<char*>(emalloc(need));
    std::snprintf(abs, need, "%.*s%c%s", cwdlen, cwd, '/', fname);
    return abs;
}

// Log files are created without group or world write, whatever the umask,
// and never through a symbolic link put in their place.
FILE* open_log_for_append(const char* path) {
    return fopen_output_file(path, output_mode::append, 0644, "log file");
}

} // namespace

void errno_to_str(int err, char* buf, size_t bufsiz) {
    if (buf == nullptr || bufsiz == 0) return;
    const char* text = strerrordesc_np(err);
    if (text != nullptr)
        std::snprintf(buf, bufsiz, "%s", text);
    else
        std::snprintf(buf, bufsiz, "%s(%d): errno %d", "strerror", err, errno);
}

// Copies fmt with each "%m" replaced by errtext, doubling percent signs in that text because the
// result is used as a format again. With 8 bytes of room, "a: %m" and the text "5%" give "a: 5%%",
// which later prints as "a: 5%". The output is cut to fit and ends in a zero unless out is empty.
void expand_errmsg(std::span<char> out, std::string_view fmt, std::string_view errtext) {
    if (out.empty()) return;
    const size_t limit = out.size() - 1;
    size_t len = 0;
    size_t i = 0;
    while (i < fmt.size() && len < limit) {
        const char c = fmt[i];
        if (c != '%') {
            out[len++] = c;
            ++i;
            continue;
        }
        if (i + 1 == fmt.size()) { // a lone "%" at the very end
            out[len++] = c;
            ++i;
            continue;
        }
        const char next = fmt[i + 1];
        // Both characters are consumed together, so in "%%m" the second percent sign starts no new
        // pair and the m stays plain text.
        i += 2;
        if (next == 'm') {
            size_t escaped = errtext.size();
            for (char e : errtext)
                escaped += (e == '%');
            if (len + escaped > limit) continue; // does not fit: left out
            for (char e : errtext) {
                out[len++] = e;
                if (e == '%') out[len++] = '%';
            }
            continue;
        }
        // At length 254 of a 255 limit, "%s" would leave a lone percent sign for the later
        // formatting call, so copying stops here instead.
        if (len + 2 > limit) break; // never split a conversion pair
        out[len++] = c;
        out[len++] = next;
    }
    out[len] = '\0';
}

void format_errmsg(char* out, size_t outsz, const char* fmt, int errval) {
    char errtext[kErrTextSize];
    errno_to_str(errval, errtext, sizeof errtext);
    expand_errmsg(std::span<char>(out, outsz), fmt, errtext);
}

// errno is taken before any other call can change it and restored before the final formatting. The
// expanded format is held to kFmtSize - 1 characters, a limit apart from bufsiz, which bounds the
// finished text with its arguments filled in.
int mvsnprintf(char* buf, size_t bufsiz, const char* fmt, va_list ap) {
    const int errval = errno;
    char nfmt[kFmtSize];
    format_errmsg(nfmt, sizeof nfmt, fmt, errval);
    errno = errval;
    return std::vsnprintf(buf, bufsiz, nfmt, ap);
}

int msnprintf(char* buf, size_t bufsiz, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int rc = mvsnprintf(buf, bufsiz, fmt, ap);
    va_end(ap);
    return rc;
}

int mvfprintf(FILE* fp, const char* fmt, va_list ap) {
    const int errval = errno;
    char nfmt[kFmtSize];
    format_errmsg(nfmt, sizeof nfmt, fmt, errval);
    errno = errval;
    // A handler's message during this write must not enter the streams.
    const sig_atomic_t outer = delivering;
    delivering = 1;
    const int rc = std::vfprintf(fp, nfmt, ap);
    // The earlier value is put back rather than zero, so a trace written during another delivery
    // leaves that one still marked.
    delivering = outer;
    return rc;
}

int mfprintf(FILE* fp, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int rc = mvfprintf(fp, fmt, ap);
    va_end(ap);
    return rc;
}

int mprintf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int rc = mvfprintf(stdout, fmt, ap);
    va_end(ap);
    return rc;
}

// Silences msyslog and addto_syslog, but not the mfprintf family, which never looks at this flag.
void set_log_null_sink(bool on) {
    null_sink = on;
}

void msyslog(int level, const char* fmt, ...) {
    if (null_sink) return;
    char buf[kMsgSize];
    va_list ap;
    va_start(ap, fmt);
    mvsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    addto_syslog(level, buf);
}

// Takes finished text, not a format. The flag is raised for the whole delivery, since a signal
// handler that logged halfway could otherwise re-enter syslog or a stdio stream whose lock is
// already held.
void addto_syslog(int level, const char* msg) {
    if (null_sink) return;
    if (delivering) {
        deliver_nested(msg);
        return;
    }
    delivering = 1;
    bool term = false;
    bool file = false;
    if (syslogit) {
        // The text goes in as an argument, so percent signs left in it are not read as
        // conversions.
        syslog(level, "%s", msg);
        term = msyslog_term != 0;
    } else if (syslog_file != nullptr) {
        file = true;
        term = msyslog_term != 0;
    } else {
        term = true;
    }
    if (debug > 0) term = true;

    if (term || file) {
        const char* stamp = msyslog_include_timestamp ? humanlogtime() : "";
        // File lines carry the process id whatever msyslog_term_pid says, so it is fetched for
        // them too.
        const int pid = (msyslog_term_pid || file) ? int(getpid()) : 0;
        const size_t len = std::strlen(msg);
        const char* nl = (len == 0 || msg[len - 1] != '\n') ? "\n" : "";
        if (term) write_terminal(level, stamp, pid, msg, nl);
        if (file) write_file(stamp, pid, msg, nl);
    }
    delivering = 0;
}

void init_logging(const char* name, uint32_t log_mask, int is_daemon) {
    // A mask is taken only while the current one still has its initial value, so the first mask
    // that differs from it stays in force over later calls.
    if (ntp_syslogmask == kInitialMask && log_mask != 0) ntp_syslogmask = log_mask;
    // The copy is the program name for the rest of the process; a later
    // call replaces it (openlog below takes the new one).
    static char* own_copy = nullptr;
    char* const previous = own_copy;
    own_copy = estrdup_impl(after_last_slash(name));
    progname = own_copy;
    if (is_daemon) daemon_mode = true;
    // Daemon mode is sticky: once set, later calls keep LOG_DAEMON even with is_daemon 0.
    // LOG_NDELAY opens the connection now instead of at the first message.
    openlog(progname, LOG_PID | LOG_NDELAY, daemon_mode ? LOG_DAEMON : 0);
    // Freed only after openlog has the new name, because openlog may keep the pointer and not the
    // text. It also lets name point into the old copy.
    std::free(previous);
    setlogmask(0xff);
}

// Opens the new destination before giving up the old one, so a failure returns -1 with the current
// logging untouched. The stream and both stored names are replaced together, and the names are
// heap copies owned here.
int change_logfile(const char* fname, bool leave_crumbs) {
    REQUIRE(fname != 0);
    if (syslog_file != nullptr && syslog_fname != nullptr && std::strcmp(fname, syslog_fname) == 0)
        return 0;

    FILE* new_file = nullptr;
    char* abs_fname = nullptr;
    const bool reopen = syslog_fname != nullptr && std::strcmp(fname, syslog_fname) == 0 &&
                        std::strcmp(fname, "stderr") != 0 && std::strcmp(fname, "stdout") != 0;
    if (std::strcmp(fname, "stderr") == 0) {
        new_file = stderr;
        abs_fname = estrdup_impl(fname);
    } else if (std::strcmp(fname, "stdout") == 0) {
        new_file = stdout;
        abs_fname = estrdup_impl(fname);
    } else {
        abs_fname = reopen && syslog_abs_fname != nullptr ? estrdup_impl(syslog_abs_fname)
                                                          : absolute_log_name(fname);
        if (debug >= 1) mprintf("attempting to open log %s\n", abs_fname);
        new_file = open_log_for_append(abs_fname);
    }
    if (new_file == nullptr) {
        std::free(abs_fname);
        return -1;
    }

    // Written before the switch, so the note lands in the old destination and tells its reader
    // where the log continues.
    if (leave_crumbs && !(reopen && !syslogit))
        msyslog(LOG_NOTICE, "switching logging to file %s", abs_fname);

    // The standard streams are left open for the rest of the process, and a stream sharing its
    // descriptor with the new one is not closed, as that would close the new log too.
    if (syslog_file != nullptr && syslog_file != stderr && syslog_file != stdout &&
        fileno(syslog_file) != fileno(new_file))
        std::fclose(syslog_file);
    syslog_file = new_file;
    // On a reopen the stored names stay as they are; setup_logfile passes syslog_fname itself as
    // fname, so freeing it here would pull the argument away.
    if (reopen) {
        std::free(abs_fname);
    } else {
        std::free(syslog_fname);
        std::free(syslog_abs_fname);
        syslog_fname = estrdup_impl(fname);
        syslog_abs_fname = abs_fname;
    }
    syslogit = 0;
    return 0;
}

void setup_logfile(const char* name) {
    if (syslog_fname == nullptr) {
        if (name != nullptr && change_logfile(name, true) != 0)
            msyslog(LOG_ERR, "Cannot open log file %s, %m", name);
        return;
    }
    if (change_logfile(syslog_fname, false) != 0)
        msyslog(LOG_ERR, "Cannot reopen log file %s, %m", syslog_fname);
}
