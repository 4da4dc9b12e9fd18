// The Kiss-o'-Death database and its file.
#include "kod_db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "input_file.h"
#include "quor/globals.h"
#include "quor/msyslog.h"
#include "quor/ntp_worker.h"
#include "quor/textconv.h"

// Keeps kiss records in memory and in a text file with one line per record. kod_init_kod_db reads
// the file into kod_db in two passes: read_kod_lines checks the shape of the lines, then
// parse_kod_line turns each into a record. The other functions search or change that list, and
// write_kod_db puts the whole of it back on disk. A load that meets a bad line returns before any
// write, so the file stays as it was. A save at exit is arranged only once a first write has
// succeeded.
std::vector<kod_entry> kod_db;
std::string kod_db_file;

namespace {

// The longest line an entry can make: time, code and host with their two
// separating spaces. Anything longer is not a line of this file.
constexpr size_t KOD_LINE_MAX = 16 + 1 + KOD_CODE_MAX + 1 + KOD_HOST_MAX;

// Cleared by init_kod_db, so a handler registered for an earlier load does nothing until
// register_exit_save runs again. atexit_registered is not cleared with it, because atexit cannot
// be undone and a second registration would run the handler twice.
bool save_at_exit = false;
bool atexit_registered = false;

enum class line_kind { complete, too_long, unterminated, end, read_error };

struct kod_line {
    line_kind kind = line_kind::end;
    std::string text; // without its newline
};

// One line, read no further than one character past KOD_LINE_MAX, so a
// file without newlines (a device, say) is given up on at once.
kod_line read_kod_line(FILE* fp) {
    kod_line line;
    int c = 0;
    while ((c = std::getc(fp)) != EOF) {
        if (c == '\n') {
            line.kind = line_kind::complete;
            return line;
        }
        // The newline is tested first, so a line of exactly KOD_LINE_MAX characters is still
        // complete; one more character makes it too long.
        if (line.text.size() == KOD_LINE_MAX) {
            line.kind = line_kind::too_long;
            return line;
        }
        line.text.push_back(char(c));
    }
    // getc returns EOF both at the end and on failure; only ferror tells them apart.
    if (std::ferror(fp))
        line.kind = line_kind::read_error;
    else
        line.kind = line.text.empty() ? line_kind::end : line_kind::unterminated;
    return line;
}

// "time code host": the time 1 to 16 hex digits, the code 1 to 4
// characters, the host 1 to 254; nullopt for anything else.
std::optional<kod_entry> parse_kod_line(std::string_view line) {
    const size_t sp1 = line.find(' ');
    // The npos test comes first because npos + 1 wraps to 0 and would search from the start again.
    // For "1f RATE host", sp1 is 2 and sp2 is 7, which gives "1f", "RATE" and "host".
    const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return std::nullopt;
    const std::string_view t = line.substr(0, sp1);
    const std::string_view code = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view host = line.substr(sp2 + 1);
    if (t.empty() || t.size() > 16 || code.empty() || code.size() > KOD_CODE_MAX || host.empty() ||
        host.size() > KOD_HOST_MAX)
        return std::nullopt;
    // A NUL inside a field would cut the C string that strcmp and fprintf see later.
    if (code.find('\0') != std::string_view::npos || host.find('\0') != std::string_view::npos)
        return std::nullopt;
    uint64_t v = 0;
    for (const char c : t) {
        const int d = hex_val(c);
        if (d < 0) return std::nullopt;
        // Sixteen digits of 4 bits fill the 64 bits exactly, so nothing is shifted out. "1f" gives
        // 1, then 1 << 4 | 15 = 31.
        v = v << 4 | uint64_t(d);
    }
    // string_view::copy adds no terminator; the zeroed entry supplies it.
    kod_entry e{};
    e.timestamp = int64_t(v);
    code.copy(e.type, code.size());
    host.copy(e.hostname, host.size());
    return e;
}

// The lines of the file, or nullopt after a syntax error (reported).
// Lines beginning with a newline are skipped; an unterminated last line
// is not read.
struct loaded_lines {
    std::vector<std::string> lines;
    bool read_error = false;
};

std::optional<loaded_lines> read_kod_lines(FILE* fp, const char* path) {
    loaded_lines out;
    for (;;) {
        kod_line line = read_kod_line(fp);
        if (line.kind == line_kind::end || line.kind == line_kind::unterminated) break;
        if (line.kind == line_kind::read_error) {
            out.read_error = true;
            break;
        }
        if (line.kind == line_kind::complete && line.text.empty()) continue;
        // Exactly two spaces are required, so a host name holding a space is refused here too.
        if (line.kind == line_kind::too_long ||
            std::count(line.text.begin(), line.text.end(), ' ') != 2) {
            if (std::strcmp(path, "/dev/null") != 0)
                msyslog(LOG_DEBUG, "Syntax error in KoD db file %s in line %i (missing space)",
                        path, int(out.lines.size() + 1));
            return std::nullopt;
        }
        out.lines.push_back(std::move(line.text));
    }
    return out;
}

void register_exit_save() {
    save_at_exit = true;
    if (!atexit_registered) {
        std::atexit(atexit_write_kod_db);
        atexit_registered = true;
    }
}

// Makes the missing folders of the path, 0755 each; false (reported) when
// one cannot be made.
bool make_parent_dirs(const std::string& path) {
    // Starting at 1 skips a leading slash, which would give an empty name. "/var/db/kod" makes
    // "/var" and "/var/db"; the last component is the file itself and is not made.
    for (size_t i = 1; i < path.size(); ++i) {
        if (path[i] != '/') continue;
        const std::string part = path.substr(0, i);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            msyslog(LOG_ERR, "mkdir(%s) failed: %m", part.c_str());
            return false;
        }
    }
    return true;
}

bool write_entries(FILE* fp) {
    for (const kod_entry& e : kod_db)
        std::fprintf(fp, "%16.16llx %s %s\n", static_cast<unsigned long long>(e.timestamp), e.type,
                     e.hostname);
    // fflush brings out errors of text still buffered, ferror those of earlier writes.
    return std::fflush(fp) == 0 && !std::ferror(fp);
}

// Straight into a character device such as /dev/null, which must not be
// replaced by a file.
int write_in_place() {
    // No O_CREAT, as the device exists. O_NOCTTY keeps a terminal from becoming the controlling
    // one.
    const int fd = open(kod_db_file.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    FILE* fp = fd < 0 ? nullptr : fdopen(fd, "w");
    if (fp == nullptr) {
        if (fd >= 0) close(fd);
        msyslog(LOG_WARNING, "Can't open KOD db file %s for writing: %m", kod_db_file.c_str());
        return 0;
    }
    const bool ok = write_entries(fp);
    std::fclose(fp);
    return ok ? 1 : 0;
}

// A new file beside the old one, renamed over it once complete, so a
// failed write never leaves a cut database behind.
int write_by_rename() {
    std::string tmp = kod_db_file + ".XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0 && errno == ENOENT && !kod_db_file.empty()) {
        if (!make_parent_dirs(kod_db_file)) return 0;
        // mkstemp needs its six X's intact, and the failed call may have changed them.
        tmp = kod_db_file + ".XXXXXX";
        fd = mkstemp(tmp.data());
    }
    if (fd < 0) {
        msyslog(LOG_WARNING, "Can't open KOD db file %s for writing: %m", kod_db_file.c_str());
        return 0;
    }
    // mkstemp creates the file with mode 0600; this lets other users read the database.
    fchmod(fd, 0644);
    FILE* fp = fdopen(fd, "w");
    if (fp == nullptr) {
        close(fd);
        unlink(tmp.c_str());
        msyslog(LOG_WARNING, "Can't open KOD db file %s for writing: %m", kod_db_file.c_str());
        return 0;
    }
    bool ok = write_entries(fp);
    // fclose stands first so that it runs even after a failed write; it can also report a late
    // write error.
    ok = std::fclose(fp) == 0 && ok;
    if (ok && rename(tmp.c_str(), kod_db_file.c_str()) == 0) return 1;
    msyslog(LOG_WARNING, "Can't write KOD db file %s: %m", kod_db_file.c_str());
    unlink(tmp.c_str());
    return 0;
}

} // namespace

void init_kod_db() {
    kod_db.clear();
    kod_db_file.clear();
    save_at_exit = false;
}

void kod_init_kod_db(const char* db_file, bool read_only) {
    if (debug >= 2) mprintf("Initializing KOD DB...\n");
    init_kod_db();
    kod_db_file = db_file;

    file_ptr fp = open_input_file(db_file, "KoD db file");
    if (!fp) {
        if (errno != ENOENT) {
            msyslog(LOG_WARNING, "kod_init_kod_db(): Cannot open KoD db file %s: %m", db_file);
            return;
        }
        // Not there yet: start empty and create it, so a kiss is remembered.
        if (debug >= 2) mprintf("KoD DB %s empty.\n", db_file);
        // write_kod_db also proves that the file can be written; if it fails, no save is tried at
        // exit.
        if (!read_only && write_kod_db()) register_exit_save();
        return;
    }
    if (debug >= 1) mprintf("Starting to read KoD file %s...\n", db_file);

    const std::optional<loaded_lines> loaded = read_kod_lines(fp.get(), db_file);
    if (!loaded) return;
    if (loaded->lines.empty() && !loaded->read_error) {
        if (debug >= 2) mprintf("KoD DB %s empty.\n", db_file);
    } else {
        if (debug >= 2)
            mprintf("KoD DB %s contains %d entries, reading...\n", db_file,
                    int(loaded->lines.size()));
        for (const std::string& line : loaded->lines) {
            std::optional<kod_entry> e = parse_kod_line(line);
            if (!e) break;
            kod_db.push_back(*e);
        }
        // A line that fails to parse ends the loop early, so the counts differ: with the third of
        // five lines bad, 2 against 5. The records before it stay in memory, but the file is not
        // rewritten.
        if (loaded->read_error || kod_db.size() != loaded->lines.size()) {
            msyslog(LOG_WARNING, "An error occured while parsing the KoD db file %s", db_file);
            return;
        }
    }
    fp.reset();
    if (debug >= 2)
        for (size_t i = 0; i < kod_db.size(); ++i)
            mprintf("KoD entry %d: %s at %llx type %s\n", int(i), kod_db[i].hostname,
                    static_cast<unsigned long long>(kod_db[i].timestamp), kod_db[i].type);
    if (!read_only && write_kod_db()) register_exit_save();
}

// Keeps one record per host: a known host only gets a new time. A new one goes before the first
// name that is not smaller, so a sorted list stays sorted: "b" lands between "a" and "c".
void add_entry(const char* hostname, const char* type) {
    kod_entry e{};
    e.timestamp = int64_t(time(nullptr));
    // Stops at KOD_CODE_MAX, so a code of full length needs no terminator.
    for (size_t i = 0; i < KOD_CODE_MAX && type[i] != '\0'; ++i)
        e.type[i] = type[i];
    std::snprintf(e.hostname, sizeof e.hostname, "%s", hostname);
    const auto at = std::find_if(kod_db.begin(), kod_db.end(), [&](const kod_entry& k) {
        return std::strcmp(k.hostname, e.hostname) >= 0;
    });
    if (at != kod_db.end() && std::strcmp(at->hostname, e.hostname) == 0) {
        at->timestamp = e.timestamp; // the first code stays
        return;
    }
    kod_db.insert(at, e);
}

// Walks the whole list, since a loaded file may name a host more than once. Matches are appended
// to reslist without clearing it; with null they are only counted.
int search_entry(const char* hostname, std::vector<kod_entry>* reslist) {
    int count = 0;
    for (const kod_entry& e : kod_db) {
        if (std::strcmp(e.hostname, hostname) != 0) continue;
        ++count;
        if (reslist != nullptr) reslist->push_back(e);
    }
    return count;
}

// Erases only the first record matching both host and code; without a match nothing changes.
void delete_entry(const char* hostname, const char* type) {
    const auto at = std::find_if(kod_db.begin(), kod_db.end(), [&](const kod_entry& k) {
        return std::strcmp(k.hostname, hostname) == 0 && std::strcmp(k.type, type) == 0;
    });
    if (at != kod_db.end()) kod_db.erase(at);
}

int write_kod_db() {
    struct stat st {};
    // A failed stat, as for a file not yet there, falls through to write_by_rename, which creates
    // it.
    if (stat(kod_db_file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        if (S_ISCHR(st.st_mode)) return write_in_place();
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        msyslog(LOG_WARNING, "Can't open KOD db file %s for writing: %m", kod_db_file.c_str());
        return 0;
    }
    return write_by_rename();
}

void atexit_write_kod_db() {
    // A forked child inherits exit handlers and would write its own copy of the list over the
    // file.
    if (worker_process || !save_at_exit) return;
    write_kod_db();
}
