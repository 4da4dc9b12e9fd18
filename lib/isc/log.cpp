// The base library's log contexts, configurations and channels.
#include <isc/log.h>

#include <isc/assertions.h>
#include <isc/dir.h>
#include <isc/error.h>
#include <isc/file.h>
#include <isc/magic.h>
#include <isc/msgcat.h>
#include <isc/stdio.h>
#include <isc/strerror.h>
#include <isc/time.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <vector>

// Sends messages to syslog, files, open streams or nowhere, as directed by the configuration a log
// context holds. A configuration owns named channels and lists, by category id, which of them take
// a message, with an optional module filter. The write functions all end in log_doit, which drops
// unwanted levels, picks the category's list or the default one, formats the text once and calls
// emit for each accepting channel. File channels open on first use and roll when full or when
// reopened. Categories and modules must be registered before use, and no lock is taken here, so
// callers must serialise access.
isc_log_t* isc_lctx = nullptr;

// The null name ends the table. Registration overwrites the ids; "default" is registered first in
// a new context and so gets id 0.
isc_logcategory_t isc_categories[] = {{"default", 0}, {"general", 0}, {nullptr, 0}};
isc_logmodule_t isc_modules[] = {{"socket", 0}, {"time", 0}, {"interface", 0},
                                 {"timer", 0},  {"file", 0}, {nullptr, 0}};

namespace {

constexpr uint32_t LCTX_MAGIC = ISC_MAGIC('L', 'c', 't', 'x');
constexpr uint32_t LCFG_MAGIC = ISC_MAGIC('L', 'c', 'f', 'g');
// Includes the terminating zero, so longer messages are cut to 8191 characters.
constexpr size_t LOG_BUFFER_SIZE = 8192;
constexpr size_t VERSION_PATH_MAX = 1024;

} // namespace

// Each channel is allocated on its own, so the pointers held in channel_use stay valid when the
// owning vector grows.
struct isc_logchannel {
    std::string name;
    unsigned int type;
    int level;
    unsigned int flags;
    isc_logdestination_t destination;
    std::string path; // file channels: owns the name destination.file.name points to
};

namespace {

struct channel_use {
    isc_logchannel* channel;
    // Compared by address, so it must be the registered record itself.
    const isc_logmodule_t* module; // null: every module
};

struct remembered {
    std::string text;
    isc_time_t time;
};

} // namespace

// Owns its channels. The level summary at the end lets isc_log_wouldlog decide without walking the
// lists.
struct isc_logconfig {
    uint32_t magic;
    isc_log_t* lctx;
    // May be shorter than the list of registered categories; a missing or empty entry means the
    // default category's list is used.
    std::vector<std::vector<channel_use>> channellists;    // by category id
    std::vector<std::unique_ptr<isc_logchannel>> channels; // newest first
    // In seconds; zero, the initial value, turns duplicate suppression off.
    unsigned int duplicate_interval;
    std::string tag;
    bool has_tag;
    // The highest fixed level among assigned channels. It is raised by assign_channel and not
    // lowered again.
    int highest_level;
    // True once a channel whose level follows the debug level has been assigned.
    bool dynamic;
};

// Owns its current configuration, but just points to the category and module records, which must
// therefore outlive it.
struct isc_log {
    uint32_t magic;
    isc_mem_t* mctx;
    std::vector<isc_logcategory_t*> categories; // every registered category
    std::vector<isc_logmodule_t*> modules;
    isc_logconfig_t* logconfig;
    unsigned int debug_level;
    unsigned int in_use; // re-entry check, not a lock
    // Kept by the context rather than the configuration, so it survives a change of configuration.
    // Old entries are removed by is_duplicate.
    std::vector<remembered> messages;
};

namespace {

bool valid_context(const isc_log_t* lctx) {
    return lctx != nullptr && lctx->magic == LCTX_MAGIC;
}
bool valid_config(const isc_logconfig_t* lcfg) {
    return lcfg != nullptr && lcfg->magic == LCFG_MAGIC;
}

// Marks one operation on a context for as long as it runs.
class context_use {
  public:
    explicit context_use(isc_log_t* lctx) : lctx_(lctx) {
        // A nested operation on the same context, such as logging from within logging, stops the
        // program here.
        RUNTIME_CHECK(lctx_->in_use == 0);
        lctx_->in_use++;
    }
    ~context_use() { lctx_->in_use--; }
    context_use(const context_use&) = delete;
    context_use& operator=(const context_use&) = delete;

  private:
    isc_log_t* lctx_;
};

// Categories and modules are named records kept in registration order;
// a record's id is its place in the list.
template <class Named> void register_named(std::vector<Named*>& list, Named records[]) {
    for (Named* r = records; r->name != nullptr; r++) {
        // The id is written into the caller's record. Registering the same array with a second
        // context would overwrite the ids the first one relies on.
        r->id = static_cast<unsigned int>(list.size());
        list.push_back(r);
    }
}

template <class Named> Named* find_named(const std::vector<Named*>& list, const char* name) {
    // Should two records share a name, the one registered first is found.
    for (Named* r : list) {
        if (strcmp(r->name, name) == 0) {
            return r;
        }
    }
    return nullptr;
}

// Both tables are indexed by the distance from ISC_LOG_CRITICAL and must keep the same order:
// ISC_LOG_CRITICAL + 2 gives "warning" and LOG_WARNING.
const char* const level_names[] = {"critical", "error", "warning", "notice", "info"};
constexpr int syslog_levels[] = {LOG_CRIT, LOG_ERR, LOG_WARNING, LOG_NOTICE, LOG_INFO};

// Any positive level is a debug level and becomes LOG_DEBUG; levels below ISC_LOG_CRITICAL are
// clamped to LOG_CRIT.
int syslog_level(int level) {
    if (level > 0) {
        return LOG_DEBUG;
    }
    if (level < ISC_LOG_CRITICAL) {
        return LOG_CRIT;
    }
    return syslog_levels[level - ISC_LOG_CRITICAL];
}

void close_file(isc_logchannel& channel) {
    // Streams of ISC_LOG_TOFILEDESC channels, such as stderr, belong to others and are left open.
    // Clearing the pointer makes file_stream reopen the file at the next message.
    if (channel.type == ISC_LOG_TOFILE && channel.destination.file.stream != nullptr) {
        (void)fclose(channel.destination.file.stream);
        channel.destination.file.stream = nullptr;
    }
}

std::string version_name(const char* path, int version) {
    char name[VERSION_PATH_MAX];
    snprintf(name, sizeof(name), "%s.%d", path, version);
    return name;
}

// The greatest version number among the files "<path>.<n>"; -1 when none.
int greatest_version(const char* path) {
    char* dirname = nullptr;
    const char* base = nullptr;
    isc_mem_t* dummy = reinterpret_cast<isc_mem_t*>(&dirname);
    if (isc_file_splitpath(dummy, path, &dirname, &base) != ISC_R_SUCCESS) {
        return -1;
    }
    size_t baselen = strlen(base);
    int greatest = -1;
    isc_dir_t dir;
    isc_dir_init(&dir);
    if (isc_dir_open(&dir, dirname) == ISC_R_SUCCESS) {
        while (isc_dir_read(&dir) == ISC_R_SUCCESS) {
            const char* name = dir.entry.name;
            // Requires at least one character after the dot; without it strtol would read an empty
            // suffix as version 0.
            if (dir.entry.length <= baselen + 1 || strncmp(name, base, baselen) != 0 ||
                name[baselen] != '.') {
                continue;
            }
            char* end;
            long version = strtol(name + baselen + 1, &end, 10);
            // The whole suffix must be a number. For base "a.log", "a.log.12" counts as 12, while
            // "a.log.1.old" stops at the second dot and is ignored.
            if (*end == '\0' && version >= 0 && version > greatest && version < 0x7fffffff) {
                greatest = static_cast<int>(version);
            }
        }
        isc_dir_close(&dir);
    }
    free(dirname);
    return greatest;
}

isc_result_t remove_version(const char* path, int version) {
    std::string name = version_name(path, version);
    isc_result_t result = isc_file_remove(name.c_str());
    // A missing file counts as success, since the numbered sequence may have gaps.
    if (result != ISC_R_SUCCESS && result != ISC_R_FILENOTFOUND) {
        syslog(LOG_ERR, "unable to remove log file '%s.%d': %s", path, version,
               isc_result_totext(result));
        return result;
    }
    return ISC_R_SUCCESS;
}

// Shifts "<path>.<k-1>" to "<path>.<k>" and the file itself to "<path>.0".
isc_result_t roll_log(isc_logchannel& channel) {
    const char* path = channel.destination.file.name;
    int versions = channel.destination.file.versions;
    int greatest = greatest_version(path);
    // The number of old files to keep. open_file refuses ISC_LOG_ROLLNEVER before this point. For
    // unlimited versions, a greatest of 2 gives 4, enough for .0 to .3, so nothing is removed.
    int keep = versions == ISC_LOG_ROLLINFINITE ? greatest + 2 : versions;
    // Removes versions that would have no place after the shift. With 3 versions and a greatest of
    // 2, keep - 1 is 2 and ".2" is removed.
    for (int k = greatest; k >= keep - 1 && k >= 0; k--) {
        if (isc_result_t result = remove_version(path, k); result != ISC_R_SUCCESS) {
            return result;
        }
    }
    // Goes from the highest number down so that no file is renamed onto one still waiting to move.
    // In the same example, ".1" becomes ".2" and then ".0" becomes ".1".
    for (int k = std::min(greatest + 1, keep - 1); k > 0; k--) {
        std::string from = version_name(path, k - 1);
        std::string to = version_name(path, k);
        isc_result_t result = isc_file_rename(from.c_str(), to.c_str());
        if (result != ISC_R_SUCCESS && result != ISC_R_FILENOTFOUND) {
            syslog(LOG_ERR, "unable to rename log file '%s.%d' to '%s.%d': %s", path, k - 1, path,
                   k, isc_result_totext(result));
            return result;
        }
    }
    isc_result_t result;
    // At least one old version is kept, so the live file becomes ".0"; with zero versions it is
    // simply deleted.
    if (keep > 0) {
        std::string to = version_name(path, 0);
        result = isc_file_rename(path, to.c_str());
        if (result != ISC_R_SUCCESS && result != ISC_R_FILENOTFOUND) {
            syslog(LOG_ERR, "unable to rename log file '%s' to '%s.0': %s", path, path,
                   isc_result_totext(result));
            return result;
        }
    } else {
        result = isc_file_remove(path);
        if (result != ISC_R_SUCCESS && result != ISC_R_FILENOTFOUND) {
            syslog(LOG_ERR, "unable to remove log file '%s': %s", path, isc_result_totext(result));
            return result;
        }
    }
    return ISC_R_SUCCESS;
}

isc_result_t open_file(isc_logchannel& channel) {
    isc_logfile_t& file = channel.destination.file;
    struct stat st;
    // Devices, pipes and the like are never rolled or measured against the size limit.
    bool regular = stat(file.name, &st) == 0 && S_ISREG(st.st_mode);
    bool full = file.maximum_size > 0 && regular && st.st_size >= file.maximum_size;
    // An existing file rolls when it is full. With no size limit but versions enabled, it rolls
    // each time it is opened, so every reopening starts a new file.
    bool roll = regular && (full || (file.maximum_size == 0 && file.versions != ISC_LOG_ROLLNEVER));
    if (roll) {
        if (file.versions == ISC_LOG_ROLLNEVER) {
            // The file is full and may not be rolled, so it stays closed and its messages are
            // dropped.
            return ISC_R_MAXSIZE;
        }
        isc_result_t result = roll_log(channel);
        if (result != ISC_R_SUCCESS) {
            // Setting the flag here keeps file_stream from reporting the same failure a second
            // time.
            if ((channel.flags & ISC_LOG_OPENERR) == 0) {
                syslog(LOG_ERR, "isc_log_open: roll_log '%s' failed: %s", file.name,
                       isc_result_totext(result));
                channel.flags |= ISC_LOG_OPENERR;
            }
            return result;
        }
    }
    return isc_stdio_open(file.name, "a", &file.stream);
}

// The file of a file channel, open and below its size limit; null when it
// cannot be opened (reported once).
FILE* file_stream(isc_logchannel& channel) {
    isc_logfile_t& file = channel.destination.file;
    // The size is checked before a message is written, so the last message may carry the file past
    // its limit.
    if (file.stream != nullptr && file.maximum_size > 0) {
        struct stat st;
        if (fstat(fileno(file.stream), &st) == 0 && st.st_size >= file.maximum_size) {
            // Closing leads into the open below, where open_file finds the file full and rolls it
            // or refuses.
            close_file(channel);
            file.maximum_reached = true;
        }
    }
    if (file.stream == nullptr) {
        isc_result_t result = open_file(channel);
        if (result != ISC_R_SUCCESS) {
            if ((channel.flags & ISC_LOG_OPENERR) == 0) {
                syslog(LOG_ERR, "isc_log_open '%s' failed: %s", file.name,
                       isc_result_totext(result));
                channel.flags |= ISC_LOG_OPENERR;
            }
            return nullptr;
        }
        // Success rearms the report, so a later failure is logged again.
        channel.flags &= ~ISC_LOG_OPENERR;
        file.maximum_reached = false;
    }
    return file.stream;
}

// The pieces a channel may print in front of the message.
struct prefixes {
    char time[64] = "";
    char level[32] = "";
    const char* tag = "";
    const char* category = "";
    const char* module = "";
};

void build_prefixes(prefixes& p, const isc_logconfig_t* lcfg, const isc_logcategory_t* category,
                    const isc_logmodule_t* module, int level) {
    isc_time_t now;
    // If the clock cannot be read, the time prefix stays empty and the message is still logged.
    if (isc_time_now(&now) == ISC_R_SUCCESS) {
        isc_time_formattimestamp(&now, p.time, sizeof(p.time));
    }
    if (level < ISC_LOG_CRITICAL) {
        // Levels below ISC_LOG_CRITICAL have no entry in level_names and are printed as numbers.
        snprintf(p.level, sizeof(p.level), "level %d: ", level);
    } else if (level > 0) {
        snprintf(p.level, sizeof(p.level), "%s %d: ", "debug", level);
    } else {
        snprintf(p.level, sizeof(p.level), "%s: ", level_names[level - ISC_LOG_CRITICAL]);
    }
    if (lcfg->has_tag) {
        // The prefixes borrow strings from the configuration and the records, so they must not
        // outlive the current log call.
        p.tag = lcfg->tag.c_str();
    }
    p.category = category->name;
    p.module = module->name;
}

// True when the same text was logged within the interval; remembers it otherwise.
bool is_duplicate(isc_log_t* lctx, unsigned int interval, const char* text) {
    isc_time_t now;
    if (isc_time_now(&now) != ISC_R_SUCCESS) {
        // Without a time the text counts as new and is not remembered, so the message is printed
        // rather than lost.
        return false;
    }
    isc_interval_t span;
    isc_interval_set(&span, interval, 0);
    isc_time_t oldest;
    if (isc_time_subtract(&now, &span, &oldest) != ISC_R_SUCCESS) {
        // The interval reaches back before the epoch, so no remembered message is treated as
        // expired.
        isc_time_settoepoch(&oldest);
    }
    auto& messages = lctx->messages;
    // Expired entries go first, which bounds the list and lets an old text be printed again.
    std::erase_if(messages,
                  [&](const remembered& m) { return isc_time_compare(&m.time, &oldest) < 0; });
    for (const remembered& m : messages) {
        if (m.text == text) {
            // The stored time is not renewed. With an interval of 60, a text logged at 0 is
            // suppressed at 30 and 60 but printed at 61, however often it was repeated.
            return true;
        }
    }
    messages.push_back({text, now});
    return false;
}

// Higher numbers mean more detail, so a channel takes levels up to its own. With debug level 3, a
// dynamic channel takes level 3 but not 4.
bool channel_takes(const isc_logchannel& channel, unsigned int debug_level, int level) {
    // Debug-only channels stay silent at debug level 0, even for critical messages.
    if ((channel.flags & ISC_LOG_DEBUGONLY) != 0 && debug_level == 0) {
        return false;
    }
    if (channel.level == ISC_LOG_DYNAMIC) {
        return level <= static_cast<int>(debug_level);
    }
    return level <= channel.level;
}

// Writes one message to one channel. For files and streams, the prefixes come in the order time,
// tag, category, module and level.
void emit(isc_logchannel& channel, const prefixes& p, int level, const char* text) {
    unsigned int f = channel.flags;
    bool t = f & ISC_LOG_PRINTTIME, g = (f & ISC_LOG_PRINTTAG) && *p.tag != '\0';
    bool c = f & ISC_LOG_PRINTCATEGORY, m = f & ISC_LOG_PRINTMODULE, l = f & ISC_LOG_PRINTLEVEL;
    FILE* stream = nullptr;
    switch (channel.type) {
    case ISC_LOG_TOFILE:
        // May open or roll the file, and returns null if that fails.
        stream = file_stream(channel);
        break;
    case ISC_LOG_TOFILEDESC:
        stream = channel.destination.file.stream;
        break;
    case ISC_LOG_TOSYSLOG:
        // The time is left out even when ISC_LOG_PRINTTIME is set, as syslog stamps entries
        // itself. The text is passed as an argument so that percent signs in it are not read as
        // formats.
        syslog(channel.destination.facility | syslog_level(level), "%s%s%s%s%s%s%s%s",
               g ? p.tag : "", g ? ": " : "", c ? p.category : "", c ? ": " : "", m ? p.module : "",
               m ? ": " : "", l ? p.level : "", text);
        return;
    default:
        // ISC_LOG_TONULL channels end here and discard the message.
        return;
    }
    if (stream == nullptr) {
        return;
    }
    fprintf(stream, "%s%s%s%s%s%s%s%s%s%s\n", t ? p.time : "", t ? " " : "", g ? p.tag : "",
            g ? ": " : "", c ? p.category : "", c ? ": " : "", m ? p.module : "", m ? ": " : "",
            l ? p.level : "", text);
    // Flushed after each message, so the output is not left in the stdio buffer if the program
    // stops.
    fflush(stream);
}

// The common path of the write functions. msgcat may be null, in which case format is used as
// given.
void log_doit(isc_log_t* lctx, isc_logcategory_t* category, isc_logmodule_t* module, int level,
              bool write_once, struct isc_msgcat_t* msgcat, int msgset, int message,
              const char* format, va_list args) {
    REQUIRE(lctx == 0 || valid_context(lctx));
    REQUIRE(category != 0);
    REQUIRE(module != 0);
    REQUIRE(level != ISC_LOG_DYNAMIC);
    REQUIRE(format != 0);
    // Logging with no context is allowed and does nothing, though category, module and format are
    // still checked.
    if (lctx == nullptr) {
        return;
    }
    // Catches records never registered with this context when their id lies outside its lists.
    REQUIRE(category->id < lctx->categories.size());
    REQUIRE(module->id < lctx->modules.size());
    // Comes before any formatting or list walk, so unwanted levels cost little. It also returns
    // when there is no configuration, which makes the use of lctx->logconfig below valid.
    if (!isc_log_wouldlog(lctx, level)) {
        return;
    }
    if (msgcat != nullptr) {
        format = isc_msgcat_get(msgcat, msgset, message, format);
    }
    context_use guard(lctx);
    isc_logconfig_t* lcfg = lctx->logconfig;
    const std::vector<channel_use>* uses = nullptr;
    // A category with its own assignments does not fall back to the default list, even if none of
    // its channels accepts this message.
    if (category->id < lcfg->channellists.size() && !lcfg->channellists[category->id].empty()) {
        uses = &lcfg->channellists[category->id];
    } else if (!lcfg->channellists.empty()) {
        uses = &lcfg->channellists[ISC_LOGCATEGORY_DEFAULT->id];
    } else {
        return;
    }
    bool prepared = false;
    prefixes p;
    char text[LOG_BUFFER_SIZE];
    for (const channel_use& use : *uses) {
        if ((use.module != nullptr && use.module != module) ||
            !channel_takes(*use.channel, lctx->debug_level, level)) {
            continue;
        }
        // Formatting waits for the first channel that accepts the message. It must run once only,
        // because vsnprintf uses up args.
        if (!prepared) {
            prepared = true;
            build_prefixes(p, lcfg, category, module, level);
            vsnprintf(text, sizeof(text), format, args);
            if (write_once && lcfg->duplicate_interval > 0 &&
                is_duplicate(lctx, lcfg->duplicate_interval, text)) {
                // A duplicate is dropped for all channels; none has been written to yet, as this
                // runs at the first accepting one.
                return;
            }
        }
        emit(*use.channel, p, level, text);
    }
}

isc_logchannel* find_channel(isc_logconfig_t* lcfg, const char* name) {
    // Channels are stored newest first, so a reused name refers to the latest channel; earlier
    // assignments keep the channel they already point to.
    for (auto& channel : lcfg->channels) {
        if (channel->name == name) {
            return channel.get();
        }
    }
    return nullptr;
}

void assign_channel(isc_logconfig_t* lcfg, unsigned int category_id, const isc_logmodule_t* module,
                    isc_logchannel* channel) {
    // Grows the table when needed, before the reference into it is taken below, since resizing may
    // move the inner lists.
    if (category_id >= lcfg->channellists.size()) {
        lcfg->channellists.resize(category_id + 1);
    }
    // Newest assignment first.
    auto& list = lcfg->channellists[category_id];
    list.insert(list.begin(), channel_use{channel, module});
    // A dynamic channel has no fixed level, so it sets the flag and leaves highest_level alone.
    if (channel->level == ISC_LOG_DYNAMIC) {
        lcfg->dynamic = true;
    } else {
        lcfg->highest_level = std::max(lcfg->highest_level, channel->level);
    }
}

// Gives a new configuration its four built-in channels. Just "default_stderr" is assigned to a
// category; the others wait for isc_log_usechannel. Raising the debug level alone therefore prints
// no debug messages.
isc_result_t add_default_channels(isc_logconfig_t* lcfg) {
    isc_logdestination_t destination{};
    destination.facility = LOG_DAEMON;
    isc_result_t result = isc_log_createchannel(lcfg, "default_syslog", ISC_LOG_TOSYSLOG,
                                                ISC_LOG_INFO, &destination, 0);
    // Cleared before reuse so that nothing of the syslog destination remains in the stream one.
    destination = {};
    destination.file.stream = stderr;
    destination.file.versions = ISC_LOG_ROLLNEVER;
    if (result == ISC_R_SUCCESS) {
        result = isc_log_createchannel(lcfg, "default_stderr", ISC_LOG_TOFILEDESC, ISC_LOG_INFO,
                                       &destination, ISC_LOG_PRINTTIME);
    }
    if (result == ISC_R_SUCCESS) {
        // Until a category is given channels, its messages go to standard error.
        result = isc_log_usechannel(lcfg, "default_stderr", ISC_LOGCATEGORY_DEFAULT, nullptr);
    }
    if (result == ISC_R_SUCCESS) {
        result = isc_log_createchannel(lcfg, "default_debug", ISC_LOG_TOFILEDESC, ISC_LOG_DYNAMIC,
                                       &destination, ISC_LOG_PRINTTIME);
    }
    if (result == ISC_R_SUCCESS) {
        result = isc_log_createchannel(lcfg, "null", ISC_LOG_TONULL, ISC_LOG_DYNAMIC, nullptr, 0);
    }
    return result;
}

} // namespace

// On failure *lctxp and *lcfgp keep their null values. The configuration handed out through lcfgp
// is still owned by the context.
isc_result_t isc_log_create(isc_mem_t* mctx, isc_log_t** lctxp, isc_logconfig_t** lcfgp) {
    REQUIRE(mctx != 0);
    REQUIRE(lctxp != 0 && *lctxp == 0);
    REQUIRE(lcfgp == 0 || *lcfgp == 0);
    auto* lctx = new (std::nothrow) isc_log{};
    if (lctx == nullptr) {
        return ISC_R_NOMEMORY;
    }
    lctx->magic = LCTX_MAGIC;
    lctx->mctx = mctx;
    // Must come before isc_logconfig_create, which assigns a channel to the default category and
    // checks its id against this list. The magic has to be set already, since registration checks
    // it.
    isc_log_registercategories(lctx, isc_categories);
    isc_log_registermodules(lctx, isc_modules);
    isc_logconfig_t* lcfg = nullptr;
    isc_result_t result = isc_logconfig_create(lctx, &lcfg);
    if (result == ISC_R_SUCCESS) {
        result = isc_logconfig_use(lctx, lcfg);
    }
    if (result != ISC_R_SUCCESS) {
        if (lcfg != nullptr) {
            isc_logconfig_destroy(&lcfg);
        }
        lctx->magic = 0;
        delete lctx;
        return result;
    }
    *lctxp = lctx;
    if (lcfgp != nullptr) {
        *lcfgp = lcfg;
    }
    return ISC_R_SUCCESS;
}

void isc_log_destroy(isc_log_t** lctxp) {
    REQUIRE(lctxp != 0 && valid_context(*lctxp));
    isc_log_t* lctx = *lctxp;
    {
        // The inner block ends the guard before the context is deleted, because the guard's
        // destructor still writes to it.
        context_use guard(lctx);
        if (lctx->logconfig != nullptr) {
            isc_logconfig_t* lcfg = lctx->logconfig;
            // Detached first, as isc_logconfig_destroy refuses a configuration that is in use.
            lctx->logconfig = nullptr;
            isc_logconfig_destroy(&lcfg);
        }
    }
    // Clears the shared pointer, so later writes through it are ignored instead of reaching freed
    // memory.
    if (isc_lctx == lctx) {
        isc_lctx = nullptr;
    }
    lctx->magic = 0;
    delete lctx;
    *lctxp = nullptr;
}

// Creates a configuration without putting it into use; until isc_logconfig_use takes it, the
// caller has to destroy it.
isc_result_t isc_logconfig_create(isc_log_t* lctx, isc_logconfig_t** lcfgp) {
    REQUIRE(lcfgp != 0 && *lcfgp == 0);
    REQUIRE(valid_context(lctx));
    auto* lcfg = new (std::nothrow) isc_logconfig{};
    if (lcfg == nullptr) {
        return ISC_R_NOMEMORY;
    }
    lcfg->magic = LCFG_MAGIC;
    lcfg->lctx = lctx;
    // One below the lowest level a channel may have, so the first fixed-level assignment raises
    // it.
    lcfg->highest_level = ISC_LOG_CRITICAL - 1; // no channel yet
    isc_result_t result = add_default_channels(lcfg);
    if (result != ISC_R_SUCCESS) {
        isc_logconfig_destroy(&lcfg);
        return result;
    }
    *lcfgp = lcfg;
    return ISC_R_SUCCESS;
}

isc_logconfig_t* isc_logconfig_get(isc_log_t* lctx) {
    REQUIRE(valid_context(lctx));
    return lctx->logconfig;
}

// Hands ownership of lcfg to the context and destroys the one it replaces, so pointers to the old
// configuration become invalid. Using the current one again changes nothing.
isc_result_t isc_logconfig_use(isc_log_t* lctx, isc_logconfig_t* lcfg) {
    REQUIRE(valid_context(lctx));
    REQUIRE(valid_config(lcfg));
    REQUIRE(lcfg->lctx == lctx);
    isc_logconfig_t* old = lctx->logconfig;
    // The new configuration goes in before the old one is destroyed, since the old one must no
    // longer be current by then.
    lctx->logconfig = lcfg;
    if (old != nullptr && old != lcfg) {
        isc_logconfig_destroy(&old);
    }
    return ISC_R_SUCCESS;
}

void isc_logconfig_destroy(isc_logconfig_t** lcfgp) {
    REQUIRE(lcfgp != 0 && valid_config(*lcfgp));
    isc_logconfig_t* lcfg = *lcfgp;
    REQUIRE(lcfg->lctx->logconfig != lcfg);
    // Deleting a channel does not close its FILE, so open files are closed by hand first.
    for (auto& channel : lcfg->channels) {
        close_file(*channel);
    }
    lcfg->magic = 0;
    delete lcfg;
    *lcfgp = nullptr;
}

// Expects an array ended by a null name, with at least one record. The array must stay in place as
// long as the context, which keeps pointers into it.
void isc_log_registercategories(isc_log_t* lctx, isc_logcategory_t categories[]) {
    REQUIRE(valid_context(lctx));
    REQUIRE(categories != 0 && categories[0].name != 0);
    register_named(lctx->categories, categories);
}

isc_logcategory_t* isc_log_categorybyname(isc_log_t* lctx, const char* name) {
    REQUIRE(valid_context(lctx));
    REQUIRE(name != 0);
    return find_named(lctx->categories, name);
}

void isc_log_registermodules(isc_log_t* lctx, isc_logmodule_t modules[]) {
    REQUIRE(valid_context(lctx));
    REQUIRE(modules != 0 && modules[0].name != 0);
    register_named(lctx->modules, modules);
}

isc_logmodule_t* isc_log_modulebyname(isc_log_t* lctx, const char* name) {
    REQUIRE(valid_context(lctx));
    REQUIRE(name != 0);
    return find_named(lctx->modules, name);
}

// Adds a channel that receives nothing until isc_log_usechannel assigns it. A file is not opened
// here, so a bad path shows up at the first message.
isc_result_t isc_log_createchannel(isc_logconfig_t* lcfg, const char* name, unsigned int type,
                                   int level, const isc_logdestination_t* destination,
                                   unsigned int flags) {
    REQUIRE(valid_config(lcfg));
    REQUIRE(name != 0);
    REQUIRE(type == ISC_LOG_TOSYSLOG || type == ISC_LOG_TOFILE || type == ISC_LOG_TOFILEDESC ||
            type == ISC_LOG_TONULL);
    REQUIRE(destination != 0 || type == ISC_LOG_TONULL);
    REQUIRE(level >= ISC_LOG_CRITICAL);
    // Callers may pass just the print and debug-only bits; ISC_LOG_OPENERR is set by the file code
    // while it runs.
    REQUIRE((flags & (unsigned int)~(ISC_LOG_PRINTALL | ISC_LOG_DEBUGONLY)) == 0);
    if (type == ISC_LOG_TOFILE) {
        REQUIRE(destination->file.name != 0);
    }
    auto channel = std::unique_ptr<isc_logchannel>(new (std::nothrow) isc_logchannel{});
    if (channel == nullptr) {
        return ISC_R_NOMEMORY;
    }
    channel->name = name;
    channel->type = type;
    channel->level = level;
    channel->flags = flags;
    if (destination != nullptr) {
        channel->destination = *destination;
    }
    if (type == ISC_LOG_TOFILE) {
        // The name is copied and the destination pointed at the copy, so the caller's string need
        // not last. The caller's stream is ignored for a file channel.
        channel->path = destination->file.name;
        channel->destination.file.name = channel->path.c_str();
        channel->destination.file.stream = nullptr;
        channel->destination.file.maximum_reached = false;
    }
    lcfg->channels.insert(lcfg->channels.begin(), std::move(channel));
    return ISC_R_SUCCESS;
}

isc_result_t isc_log_usechannel(isc_logconfig_t* lcfg, const char* name,
                                const isc_logcategory_t* category, const isc_logmodule_t* module) {
    REQUIRE(valid_config(lcfg));
    REQUIRE(name != 0);
    isc_log_t* lctx = lcfg->lctx;
    REQUIRE(category == 0 || category->id < lctx->categories.size());
    REQUIRE(module == 0 || module->id < lctx->modules.size());
    isc_logchannel* channel = find_channel(lcfg, name);
    if (channel == nullptr) {
        // The channel must already exist in this same configuration.
        return ISC_R_NOTFOUND;
    }
    if (category != nullptr) {
        assign_channel(lcfg, category->id, module, channel);
    } else {
        // A null category means those registered so far. One registered later gets no entry and
        // uses the default category's list.
        for (size_t id = 0; id < lctx->categories.size(); id++) {
            assign_channel(lcfg, static_cast<unsigned int>(id), module, channel);
        }
    }
    return ISC_R_SUCCESS;
}

// The plain form: no catalogue and no duplicate check.
void isc_log_write(isc_log_t* lctx, isc_logcategory_t* category, isc_logmodule_t* module, int level,
                   const char* format, ...) {
    va_list args;
    va_start(args, format);
    log_doit(lctx, category, module, level, false, nullptr, 0, 0, format, args);
    va_end(args);
}

void isc_log_vwrite(isc_log_t* lctx, isc_logcategory_t* category, isc_logmodule_t* module,
                    int level, const char* format, va_list args) {
    log_doit(lctx, category, module, level, false, nullptr, 0, 0, format, args);
}

// Like isc_log_write, but drops a text already logged within the duplicate interval. The
// comparison uses the formatted text alone, not the category, module or level.
void isc_log_write1(isc_log_t* lctx, isc_logcategory_t* category, isc_logmodule_t* module,
                    int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    log_doit(lctx, category, module, level, true, nullptr, 0, 0, format, args);
    va_end(args);
}

void isc_log_vwrite1(isc_log_t* lctx, isc_logcategory_t* category, isc_logmodule_t* module,
                     int level, const char* format, va_list args) {
    log_doit(lctx, category, module, level, true, nullptr, 0, 0, format, args);
}

// Looks the format up in a message catalogue by set and number, with the given format as the
// fallback. A translated format must take the same arguments.
void isc_log_iwrite(isc_log_t* lctx, isc_logcategory_t* category, isc_logmodule_t* module,
                    int level, struct isc_msgcat_t* msgcat, int msgset, int message,
                    const char* format, ...) {
    va_list args;
    va_start(args, format);
    log_doit(lctx, category, module, level, false, msgcat, msgset, message, format, args);
    va_end(args);
}

void isc_log_ivwrite(isc_log_t* lctx, isc_logcategory_t* category, isc_logmodule_t* module,
                     int level, struct isc_msgcat_t* msgcat, int msgset, int message,
                     const char* format, va_list args) {
    log_doit(lctx, category, module, level, false, msgcat, msgset, message, format, args);
}

// Combines the catalogue lookup with the duplicate check, which sees the translated text.
void isc_log_iwrite1(isc_log_t* lctx, isc_logcategory_t* category, isc_logmodule_t* module,
                     int level, struct isc_msgcat_t* msgcat, int msgset, int message,
                     const char* format, ...) {
    va_list args;
    va_start(args, format);
    log_doit(lctx, category, module, level, true, msgcat, msgset, message, format, args);
    va_end(args);
}

void isc_log_ivwrite1(isc_log_t* lctx, isc_logcategory_t* category, isc_logmodule_t* module,
                      int level, struct isc_msgcat_t* msgcat, int msgset, int message,
                      const char* format, va_list args) {
    log_doit(lctx, category, module, level, true, msgcat, msgset, message, format, args);
}

// Stores a borrowed pointer, and null is accepted. The context is still destroyed by its owner.
void isc_log_setcontext(isc_log_t* lctx) {
    isc_lctx = lctx;
}

void isc_log_setdebuglevel(isc_log_t* lctx, unsigned int level) {
    REQUIRE(valid_context(lctx));
    lctx->debug_level = level;
    // Debug-only channels take nothing at level 0, so their files need not stay open. They reopen
    // when a message is next accepted.
    if (level == 0 && lctx->logconfig != nullptr) {
        for (auto& channel : lctx->logconfig->channels) {
            if ((channel->flags & ISC_LOG_DEBUGONLY) != 0) {
                close_file(*channel);
            }
        }
    }
}

unsigned int isc_log_getdebuglevel(isc_log_t* lctx) {
    REQUIRE(valid_context(lctx));
    return lctx->debug_level;
}

// Sets the span in seconds for the write1 functions; zero lets repeated texts through.
void isc_log_setduplicateinterval(isc_logconfig_t* lcfg, unsigned int interval) {
    REQUIRE(valid_config(lcfg));
    lcfg->duplicate_interval = interval;
}

unsigned int isc_log_getduplicateinterval(isc_logconfig_t* lcfg) {
    REQUIRE(valid_config(lcfg));
    return lcfg->duplicate_interval;
}

isc_result_t isc_log_settag(isc_logconfig_t* lcfg, const char* tag) {
    REQUIRE(valid_config(lcfg));
    // A null or empty tag removes the current one, after which isc_log_gettag returns null.
    if (tag != nullptr && *tag != '\0') {
        lcfg->tag = tag;
        lcfg->has_tag = true;
    } else {
        lcfg->tag.clear();
        lcfg->has_tag = false;
    }
    return ISC_R_SUCCESS;
}

// The pointer refers to the configuration's own string, so it is good until the tag is changed or
// the configuration destroyed.
const char* isc_log_gettag(isc_logconfig_t* lcfg) {
    REQUIRE(valid_config(lcfg));
    return lcfg->has_tag ? lcfg->tag.c_str() : nullptr;
}

void isc_log_opensyslog(const char* tag, int options, int facility) {
    // openlog commonly keeps the tag pointer rather than a copy, so the string should live as long
    // as syslog is used.
    openlog(tag, options, facility);
}

// The files reopen by themselves at the next message. That reopening rolls a file which has
// versions enabled and no size limit.
void isc_log_closefilelogs(isc_log_t* lctx) {
    REQUIRE(valid_context(lctx));
    if (lctx->logconfig == nullptr) {
        return;
    }
    for (auto& channel : lctx->logconfig->channels) {
        close_file(*channel);
    }
}

// A quick test over the whole configuration. True means that some assigned channel may take the
// level, though not necessarily one for a given category or module.
bool isc_log_wouldlog(isc_log_t* lctx, int level) {
    if (lctx == nullptr || lctx->logconfig == nullptr) {
        return false;
    }
    const isc_logconfig_t* lcfg = lctx->logconfig;
    // With highest_level at ISC_LOG_INFO and debug level 2, level 2 passes only if a dynamic
    // channel has been assigned.
    return level <= lcfg->highest_level ||
           (lcfg->dynamic && level <= static_cast<int>(lctx->debug_level));
}
