// The base library's own logging: contexts, categories, modules, channels.
// No program of this system sets a context, so isc_lctx stays null and every
// write returns after checking its arguments.
#pragma once

#include <isc/mem.h>
#include <isc/result.h>

#include <cstdarg>
#include <cstdio>
#include <sys/types.h>

// Declares a logging system in which a context holds a configuration, and the configuration ties
// categories and modules to output channels. Setup runs in order: create the context and
// configuration, register the category and module tables, create channels, then attach them with
// isc_log_usechannel. A write carries a category, a module and a level, which together select the
// channels that receive it. The write variants differ in taking a va_list, suppressing duplicates
// or looking their text up in a message catalogue.
struct isc_msgcat_t;

// Channel types.
inline constexpr unsigned int ISC_LOG_TONULL = 1;
inline constexpr unsigned int ISC_LOG_TOSYSLOG = 2;
inline constexpr unsigned int ISC_LOG_TOFILE = 3;
inline constexpr unsigned int ISC_LOG_TOFILEDESC = 4;

// Channel flags.
inline constexpr unsigned int ISC_LOG_PRINTTIME = 0x0001;
inline constexpr unsigned int ISC_LOG_PRINTLEVEL = 0x0002;
inline constexpr unsigned int ISC_LOG_PRINTCATEGORY = 0x0004;
inline constexpr unsigned int ISC_LOG_PRINTMODULE = 0x0008;
inline constexpr unsigned int ISC_LOG_PRINTTAG = 0x0010;
// The union of the five print flags: 0x01 + 0x02 + 0x04 + 0x08 + 0x10 = 0x1F. ISC_LOG_DEBUGONLY
// lies outside it and has to be added separately.
inline constexpr unsigned int ISC_LOG_PRINTALL = 0x001F;
inline constexpr unsigned int ISC_LOG_DEBUGONLY = 0x1000;
inline constexpr unsigned int ISC_LOG_OPENERR = 0x8000; // internal: opening failed once

// Versions kept of a file channel.
inline constexpr int ISC_LOG_ROLLINFINITE = -1;
// Negative, like ISC_LOG_ROLLINFINITE, so that neither can be mistaken for a count of versions.
inline constexpr int ISC_LOG_ROLLNEVER = -2;

// Levels; positive numbers are debug levels, 0 on a channel follows the
// context's debug level.
inline constexpr int ISC_LOG_CRITICAL = -5;
// Lower numbers are more severe. A channel set to ISC_LOG_WARNING (-3) therefore takes levels -5
// to -3 and drops notices at -2.
inline constexpr int ISC_LOG_ERROR = -4;
inline constexpr int ISC_LOG_WARNING = -3;
inline constexpr int ISC_LOG_NOTICE = -2;
inline constexpr int ISC_LOG_INFO = -1;
inline constexpr int ISC_LOG_DYNAMIC = 0;
// Yields its argument unchanged, so ISC_LOG_DEBUG(3) is level 3. An argument of 0 would equal
// ISC_LOG_DYNAMIC, so debug messages start at 1.
#define ISC_LOG_DEBUG(level) (level)

struct isc_log;
typedef struct isc_log isc_log_t;
struct isc_logconfig;
typedef struct isc_logconfig isc_logconfig_t;

struct isc_logcategory {
    const char* name;
    // Filled in when the table is registered, which is why the tables are not const.
    unsigned int id;
};
typedef struct isc_logcategory isc_logcategory_t;

struct isc_logmodule {
    const char* name;
    unsigned int id;
};
typedef struct isc_logmodule isc_logmodule_t;

struct isc_logfile {
    FILE* stream;
    const char* name;
    // A number of old files to keep, or one of the two ISC_LOG_ROLL constants.
    int versions;
    off_t maximum_size; // 0: no limit
    bool maximum_reached;
};
typedef struct isc_logfile isc_logfile_t;

// The channel type tells which member is in use: file for the file and file descriptor types,
// facility for syslog. Nothing in the union itself records the choice.
union isc_logdestination {
    isc_logfile_t file;
    int facility;
};
typedef union isc_logdestination isc_logdestination_t;

// The library's context; null unless a program sets one.
extern isc_log_t* isc_lctx;

// Built-in categories ("default", "general") and modules ("socket", "time",
// "interface", "timer", "file"), each array ending in a null name.
extern isc_logcategory_t isc_categories[];
extern isc_logmodule_t isc_modules[];
// These macros index by position, so reordering isc_categories or isc_modules silently changes
// what each name refers to.
#define ISC_LOGCATEGORY_DEFAULT (&isc_categories[0])
#define ISC_LOGCATEGORY_GENERAL (&isc_categories[1])
#define ISC_LOGMODULE_SOCKET (&isc_modules[0])
#define ISC_LOGMODULE_TIME (&isc_modules[1])
#define ISC_LOGMODULE_INTERFACE (&isc_modules[2])
#define ISC_LOGMODULE_TIMER (&isc_modules[3])
#define ISC_LOGMODULE_FILE (&isc_modules[4])

isc_result_t isc_log_create(isc_mem_t* mctx, isc_log_t** lctxp, isc_logconfig_t** lcfgp);
void isc_log_destroy(isc_log_t** lctxp);
isc_result_t isc_logconfig_create(isc_log_t* lctx, isc_logconfig_t** lcfgp);
isc_logconfig_t* isc_logconfig_get(isc_log_t* lctx);
// Makes lcfg the context's active configuration in place of the previous one, so a new setup can
// be built completely before it takes effect.
isc_result_t isc_logconfig_use(isc_log_t* lctx, isc_logconfig_t* lcfg);
void isc_logconfig_destroy(isc_logconfig_t** lcfgp);

// The context keeps using the caller's array, which must end in a null name and outlive the
// context.
void isc_log_registercategories(isc_log_t* lctx, isc_logcategory_t categories[]);
isc_logcategory_t* isc_log_categorybyname(isc_log_t* lctx, const char* name);
void isc_log_registermodules(isc_log_t* lctx, isc_logmodule_t modules[]);
isc_logmodule_t* isc_log_modulebyname(isc_log_t* lctx, const char* name);

isc_result_t isc_log_createchannel(isc_logconfig_t* lcfg, const char* name, unsigned int type,
                                   int level, const isc_logdestination_t* destination,
                                   unsigned int flags);
// ISC_R_NOTFOUND for an unknown channel name.
isc_result_t isc_log_usechannel(isc_logconfig_t* lcfg, const char* name,
                                const isc_logcategory_t* category, const isc_logmodule_t* module);

// Lets the compiler check arguments against the format string. f and a are parameter positions
// counted from 1; a is 0 for the va_list forms, where only the format string itself can be
// checked.
#define ISC_LOG_FORMAT(f, a) __attribute__((format(printf, f, a)))
void isc_log_write(isc_log_t* lctx, isc_logcategory_t* category, isc_logmodule_t* module, int level,
                   const char* format, ...) ISC_LOG_FORMAT(5, 6);
void isc_log_vwrite(isc_log_t* lctx, isc_logcategory_t* category, isc_logmodule_t* module,
                    int level, const char* format, va_list args) ISC_LOG_FORMAT(5, 0);
// The forms ending in 1 drop a message that repeats one logged within the configuration's
// duplicate interval.
void isc_log_write1(isc_log_t* lctx, isc_logcategory_t* category, isc_logmodule_t* module,
                    int level, const char* format, ...) ISC_LOG_FORMAT(5, 6);
void isc_log_vwrite1(isc_log_t* lctx, isc_logcategory_t* category, isc_logmodule_t* module,
                     int level, const char* format, va_list args) ISC_LOG_FORMAT(5, 0);
// The format doubles as the default text for the catalogue lookup. As isc_msgcat_get returns that
// default, set and message numbers do not alter the output.
void isc_log_iwrite(isc_log_t* lctx, isc_logcategory_t* category, isc_logmodule_t* module,
                    int level, struct isc_msgcat_t* msgcat, int msgset, int message,
                    const char* format, ...) ISC_LOG_FORMAT(8, 9);
void isc_log_ivwrite(isc_log_t* lctx, isc_logcategory_t* category, isc_logmodule_t* module,
                     int level, struct isc_msgcat_t* msgcat, int msgset, int message,
                     const char* format, va_list args) ISC_LOG_FORMAT(8, 0);
void isc_log_iwrite1(isc_log_t* lctx, isc_logcategory_t* category, isc_logmodule_t* module,
                     int level, struct isc_msgcat_t* msgcat, int msgset, int message,
                     const char* format, ...) ISC_LOG_FORMAT(8, 9);
void isc_log_ivwrite1(isc_log_t* lctx, isc_logcategory_t* category, isc_logmodule_t* module,
                      int level, struct isc_msgcat_t* msgcat, int msgset, int message,
                      const char* format, va_list args) ISC_LOG_FORMAT(8, 0);

void isc_log_setcontext(isc_log_t* lctx);
// Held by the context, not the configuration, so it survives a change of configuration; channels
// at ISC_LOG_DYNAMIC follow it.
void isc_log_setdebuglevel(isc_log_t* lctx, unsigned int level);
unsigned int isc_log_getdebuglevel(isc_log_t* lctx);
void isc_log_setduplicateinterval(isc_logconfig_t* lcfg, unsigned int interval);
unsigned int isc_log_getduplicateinterval(isc_logconfig_t* lcfg);
// The tag appears only on channels created with ISC_LOG_PRINTTAG.
isc_result_t isc_log_settag(isc_logconfig_t* lcfg, const char* tag);
const char* isc_log_gettag(isc_logconfig_t* lcfg);
void isc_log_opensyslog(const char* tag, int options, int facility);
void isc_log_closefilelogs(isc_log_t* lctx);
// Lets a caller skip building expensive arguments. It sees neither category nor module, so true
// does not promise that a given message reaches a channel.
bool isc_log_wouldlog(isc_log_t* lctx, int level);
