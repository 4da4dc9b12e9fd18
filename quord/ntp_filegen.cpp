// Statistics file generations: naming, rollover, the base-name link and the
// registry.

#include "ntp_filegen.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "quor/emalloc.h"
#include "quor/globals.h"
#include "quor/msyslog.h"
#include "quor/ntp_calendar.h"
#include "quor/safe_files.h"
#include "quor/systime.h"

// Maps each registered name to a statistics file whose suffix follows a chosen period, and changes
// files when that period ends. Registration sets up names and defaults, filegen_config alters
// them, and filegen_setup opens or replaces the stream when it is missing or out of date. Opening
// works out the suffix together with gen_id and gen_end, clears the base name, opens the suffixed
// file and links the base name to it. The next filegen_setup call judges the stream by those
// bounds, so rollover happens only when it is called. The registry is a global list without
// locking.
filegen_dir_source filegen_statsdir_source = nullptr;

namespace {

constexpr uint32_t SECSPERWEEK = 7 * SECSPERDAY;
constexpr size_t SUFFIX_ROOM = 64; // room for the suffix beyond the base name
constexpr mode_t FILE_MODE = 0644; // never world-writable

// The registry owns the entry and its copy of the name; the filegen belongs to the caller and is
// not deleted here, though unregistering frees the strings inside it.
struct filegen_entry {
    std::string name;
    filegen* gen;
    filegen_entry* next;
};

filegen_entry* filegen_registry = nullptr;
unsigned long move_aside_count = 0; // grows with each plain file moved aside

// Equal pointers count as equal text, so two nulls match and a string passed back from the filegen
// itself compares as unchanged.
bool same_text(const char* a, const char* b) {
    return a == b || (a != nullptr && b != nullptr && std::strcmp(a, b) == 0);
}

void close_stream(filegen* gen) {
    if (gen->stream != nullptr) {
        std::fclose(gen->stream);
        gen->stream = nullptr;
    }
}

// Overwrites the pointers without freeing them, so gen must be fresh or already passed through
// filegen_uninit. The enabled flag starts clear, so filegen_setup opens nothing until
// filegen_config sets it.
void filegen_init(const char* dir, const char* name, filegen* gen) {
    gen->stream = nullptr;
    gen->dir = estrdup(dir);
    gen->fname = estrdup(name);
    gen->gen_id = 0;
    gen->gen_end = 0;
    gen->type = FILEGEN_DAY;
    gen->flag = FILEGEN_FLAG_LINK;
}

void filegen_uninit(filegen* gen) {
    close_stream(gen);
    std::free(gen->dir);
    std::free(gen->fname);
    gen->dir = nullptr;
    gen->fname = nullptr;
}

// ---- naming -------------------------------------------------------------------

std::string formatted(const char* fmt, auto... args) {
    char buf[SUFFIX_ROOM + 1];
    const int n = std::snprintf(buf, sizeof buf, fmt, args...);
    // snprintf returns the length it wanted, not what it stored. A wanted length of 70 is cut to
    // 64, which keeps the copy inside buf and leaves out the terminator.
    return n < 0 ? std::string()
                 : std::string(buf, std::min<size_t>(static_cast<size_t>(n), SUFFIX_ROOM));
}

// Counts months from January as zero so that the division carries into the year: December plus 1
// gives 12, hence month 1 of the next year. The sum d.month - 1 + months_later must not be
// negative.
ntpcal_date first_of_month(const ntpcal_date& d, int months_later) {
    ntpcal_date m{};
    const int months = d.month - 1 + months_later;
    m.year = static_cast<uint16_t>(d.year + months / 12);
    m.month = static_cast<uint8_t>(months % 12 + 1);
    m.monthday = 1;
    return m;
}

// The suffix of the generation for now, setting gen_id and gen_end.
std::string period_suffix(filegen* gen, uint32_t now, const time_t* pivot) {
    ntpcal_date cal{};
    switch (gen->type) {
    case FILEGEN_PID:
        gen->gen_id = static_cast<uint32_t>(getpid());
        // A PID generation has no end time; generation_current compares gen_id with the process ID
        // instead, so a forked child moves to its own file.
        gen->gen_end = 0;
        return formatted("%c#%ld", '.', static_cast<long>(getpid()));
    case FILEGEN_DAY: {
        ntpcal_ntp_to_date(&cal, now, pivot);
        ntpcal_date start{};
        start.year = cal.year;
        start.month = cal.month;
        start.monthday = cal.monthday;
        gen->gen_id = ntpcal_date_to_ntp(&start);
        gen->gen_end = gen->gen_id + SECSPERDAY;
        return formatted("%c%04d%02d%02d", '.', cal.year, cal.month, cal.monthday);
    }
    case FILEGEN_WEEK: {
        isocal_date iso{};
        isocal_ntp_to_date(&iso, now, pivot);
        // Copying iso keeps its year and week while the day and time are wound back to Monday
        // 00:00, the start of the period.
        isocal_date monday = iso;
        monday.weekday = 1;
        monday.hour = monday.minute = monday.second = 0;
        gen->gen_id = isocal_date_to_ntp(&monday);
        gen->gen_end = gen->gen_id + SECSPERWEEK;
        // The year is the ISO one, which can differ from the calendar year: 1 January 2021 gives
        // ".2020w53".
        return formatted("%c%04dw%02d", '.', iso.year, iso.week);
    }
    case FILEGEN_MONTH: {
        ntpcal_ntp_to_date(&cal, now, pivot);
        const ntpcal_date start = first_of_month(cal, 0);
        const ntpcal_date end = first_of_month(cal, 1);
        gen->gen_id = ntpcal_date_to_ntp(&start);
        gen->gen_end = ntpcal_date_to_ntp(&end);
        return formatted("%c%04d%02d", '.', cal.year, cal.month);
    }
    case FILEGEN_YEAR: {
        ntpcal_ntp_to_date(&cal, now, pivot);
        // Both offsets land on a January. For May, 1 - 5 gives month index 0 of this year, and 13
        // - 5 gives index 12, which carries into the next year.
        const ntpcal_date start = first_of_month(cal, 1 - cal.month);
        const ntpcal_date end = first_of_month(cal, 13 - cal.month);
        gen->gen_id = ntpcal_date_to_ntp(&start);
        gen->gen_end = ntpcal_date_to_ntp(&end);
        return formatted("%c%04d", '.', cal.year);
    }
    case FILEGEN_AGE:
        // Age periods are cut from current_time, not from now. At current_time 200000 the period
        // runs from 172800 to 259200 and the suffix is ".a00172800".
        gen->gen_id = static_cast<uint32_t>(current_time - current_time % SECSPERDAY);
        gen->gen_end = gen->gen_id + SECSPERDAY;
        return formatted("%ca%08ld", '.', static_cast<long>(gen->gen_id));
    default:
        // FILEGEN_NONE ends here: the empty suffix makes the base name itself the data file, and
        // gen_id and gen_end stay as they were.
        return {};
    }
}

bool known_type(uint8_t type) {
    return type == FILEGEN_NONE || (type >= FILEGEN_PID && type <= FILEGEN_AGE);
}

// Makes room for the link under the base name: a plain file left from an
// earlier configuration is moved aside, an old link removed.
void clear_base_name(const std::string& base) {
    struct stat st {};
    // lstat: a symbolic link at the base name is not a regular file.
    if (lstat(base.c_str(), &st) != 0) {
        if (errno != ENOENT) msyslog(LOG_ERR, "stat(%s) failed: %m", base.c_str());
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        msyslog(LOG_ERR, "expected regular file for %s (found mode 0%lo)", base.c_str(),
                static_cast<unsigned long>(st.st_mode));
        return;
    }
    // With one link, the base name is the only way to the data, so the file is renamed, for
    // example to base plus ".1234C0" for process 1234. With more links, another name still holds
    // the data and dropping this one loses nothing.
    if (st.st_nlink == 1) {
        const std::string saved =
            base + formatted("%c%dC%lu", '.', static_cast<int>(getpid()), move_aside_count++);
        if (rename(base.c_str(), saved.c_str()) != 0)
            msyslog(LOG_ERR, "couldn't save %s: %m", base.c_str());
    } else if (unlink(base.c_str()) != 0) {
        msyslog(LOG_ERR, "couldn't unlink %s: %m", base.c_str());
    }
}

// Never through a symbolic link put in the file's place.
FILE* open_append(const std::string& name) {
    return fopen_output_file(name.c_str(), output_mode::append, FILE_MODE, "statistics file");
}

void filegen_open(filegen* gen, uint32_t now, const time_t* pivot) {
    if (gen->dir == nullptr || gen->fname == nullptr) return; // never registered
    const std::string base = std::string(gen->dir) + gen->fname;
    if (!known_type(gen->type)) {
        msyslog(LOG_ERR,
                "unsupported file generations type %d for \"%s\" - reverting to FILEGEN_NONE",
                gen->type, base.c_str());
        gen->type = FILEGEN_NONE;
    }
    // Must come after the type check, which may have changed the type, and it also stores the new
    // period bounds in gen.
    const std::string full = base + period_suffix(gen, now, pivot);
    // Without a suffix the base name is the file about to be appended to, so it must stay where it
    // is.
    if (gen->type != FILEGEN_NONE) clear_base_name(base);
    if (debug >= 4)
        mprintf("opening filegen (type=%d/stamp=%u) \"%s\"\n", gen->type, gen->gen_id,
                full.c_str());

    FILE* fp = open_append(full);
    if (fp == nullptr) {
        if (errno != ENOENT) msyslog(LOG_ERR, "can't open %s: %m", full.c_str());
        return;
    }
    // The old stream is closed only once the new file is open, so a failed open leaves gen->stream
    // untouched.
    close_stream(gen);
    gen->stream = fp;
    // A hard link gives the file a second name, and that raised link count is what lets
    // clear_base_name unlink it at the next rollover instead of moving it aside. EEXIST is
    // tolerated because clear_base_name may have left something in place.
    if ((gen->flag & FILEGEN_FLAG_LINK) && gen->type != FILEGEN_NONE &&
        link(full.c_str(), base.c_str()) != 0 && errno != EEXIST)
        msyslog(LOG_ERR, "can't link(%s, %s): %m", full.c_str(), base.c_str());
}

bool generation_current(const filegen* gen, uint32_t now) {
    switch (gen->type) {
    case FILEGEN_NONE:
        return true;
    case FILEGEN_PID:
        return gen->gen_id == static_cast<uint32_t>(getpid());
    case FILEGEN_AGE:
        return gen->gen_id <= current_time && current_time < gen->gen_end;
    default:
        // The end is exclusive: a time equal to gen_end already belongs to the next period. A
        // clock set back before gen_id also fails the test, and append mode then adds to the
        // earlier file without truncating it.
        return gen->gen_id <= now && now < gen->gen_end;
    }
}

// Returns the link that points to the match, or the null link at the tail. Registration can
// therefore append through it and unregistering can splice through it, with no separate case for
// the head.
filegen_entry** find_entry(const char* name) {
    filegen_entry** ppe = &filegen_registry;
    while (*ppe != nullptr && !same_text((*ppe)->name.c_str(), name))
        ppe = &(*ppe)->next;
    return ppe;
}

} // namespace

bool valid_fileref(const char* dir, const char* basename) {
    if (dir == nullptr || *dir == '\0' || basename == nullptr) return false;
    // Every component (at the start and after each "/") is checked, so no
    // statistics name can climb out of the directory.
    const std::string_view name(basename);
    size_t start = 0;
    // The bound includes name.size() so that an empty name or a trailing slash yields one last
    // empty component, which passes. Whole components are compared: "a/../b" is refused, "..x" is
    // accepted.
    while (start <= name.size()) {
        size_t slash = name.find('/', start);
        if (slash == std::string_view::npos) slash = name.size();
        if (name.substr(start, slash - start) == "..") return false;
        start = slash + 1;
    }
    return true;
}

// Each unregister call removes the head entry, so the loop ends with an empty list and every
// registered stream closed.
void init_filegen() {
    while (filegen_registry != nullptr)
        filegen_unregister(filegen_registry->name.c_str());
    move_aside_count = 0;
}

void filegen_register(const char* dir, const char* name, filegen* gen) {
    if (debug >= 4) mprintf("filegen_register(%s, %p)\n", name, static_cast<void*>(gen));
    // The link found here stays valid below, since neither filegen_uninit nor filegen_init touches
    // the list.
    filegen_entry** ppe = find_entry(name);
    // Registering a generation again must not leak its file or names.
    if (*ppe != nullptr && (*ppe)->gen == gen) filegen_uninit(gen);
    filegen_init(dir, name, gen);
    if (*ppe != nullptr) {
        if (debug >= 5) mprintf("replacing filegen %p\n", static_cast<void*>((*ppe)->gen));
        (*ppe)->gen = gen;
        return;
    }
    if (debug >= 6) mprintf("adding new filegen\n");
    *ppe = new filegen_entry{name, gen, nullptr};
}

filegen* filegen_get(const char* name) {
    filegen_entry* pe = *find_entry(name);
    if (debug >= 4) {
        if (pe != nullptr)
            mprintf("filegen_get(%s) = %p\n", name, static_cast<void*>(pe->gen));
        else
            mprintf("filegen_get(%s) = NULL\n", name);
    }
    return pe != nullptr ? pe->gen : nullptr;
}

void filegen_unregister(const char* name) {
    if (debug >= 4) mprintf("filegen_unregister(%s)\n", name);
    filegen_entry** ppe = find_entry(name);
    filegen_entry* pe = *ppe;
    if (pe == nullptr) return;
    *ppe = pe->next;
    // Closing here keeps no descriptor open and loses no buffered line.
    filegen_uninit(pe->gen);
    delete pe;
}

void filegen_setup(filegen* gen, uint32_t now) {
    if (!(gen->flag & FILEGEN_FLAG_ENABLED)) {
        close_stream(gen);
        return;
    }
    // A missing stream is tried again on every call, while an open one is kept until its period
    // has passed.
    if (gen->stream != nullptr && generation_current(gen, now)) return;
    if (debug >= 1) mprintf("filegen  %0x %u\n", gen->type, now);
    // NTP seconds wrap at 32 bits, so the calendar conversion needs a nearby system time to pick
    // the era. The :: is required because the parameter hides the function.
    const time_t pivot = ::now();
    filegen_open(gen, now, &pivot);
}

void filegen_config(filegen* gen, const char* dir, const char* basename, unsigned int type,
                    unsigned int flag) {
    if (!valid_fileref(dir, basename)) return;
    // An unchanged configuration returns before the stream is closed, so repeating the same
    // settings does not disturb the open file.
    if (same_text(gen->dir, dir) && same_text(gen->fname, basename) && type == gen->type &&
        flag == gen->flag)
        return;
    // Must be read before close_stream clears the pointer; it decides whether the file is reopened
    // at the end.
    const bool was_open = gen->stream != nullptr;
    close_stream(gen);
    if (debug >= 3)
        mprintf("configuring filegen:\n\tdir:\t%s -> %s\n\tfname:\t%s -> %s\n\ttype:\t%d -> %d\n"
                "\tflag: %x -> %x\n",
                gen->dir, dir, gen->fname, basename, gen->type, static_cast<int>(type), gen->flag,
                flag);
    if (!same_text(gen->dir, dir)) {
        std::free(gen->dir);
        gen->dir = estrdup(dir);
    }
    // filegen_statsdir passes gen->fname itself as basename. The comparison finds it equal and
    // skips the free, which would otherwise release the string before it is copied.
    if (!same_text(gen->fname, basename)) {
        std::free(gen->fname);
        gen->fname = estrdup(basename);
    }
    gen->type = static_cast<uint8_t>(type);
    gen->flag = static_cast<uint8_t>(flag);
    // A generation that was closed stays closed until the next filegen_setup. One that was open
    // goes through filegen_setup, which opens a file under the new settings, or none if the
    // enabled flag was removed.
    if (was_open) {
        lfp now{};
        get_systime(&now);
        filegen_setup(gen, now.seconds);
    }
}

// Moves every registered generation to the directory the source reports, keeping name, type and
// flags. Without a source or a directory nothing changes.
void filegen_statsdir() {
    const char* dir = filegen_statsdir_source != nullptr ? filegen_statsdir_source() : nullptr;
    if (dir == nullptr) return;
    for (filegen_entry* pe = filegen_registry; pe != nullptr; pe = pe->next) {
        filegen* gen = pe->gen;
        filegen_config(gen, dir, gen->fname, gen->type, gen->flag);
    }
}
