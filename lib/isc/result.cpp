// Result-code texts: a list of registered tables, the base table first.
#include <isc/result.h>

#include <isc/assertions.h>
#include <isc/error.h>
#include <isc/msgcat.h>

#include <array>
#include <new>
#include <vector>

namespace {

// Turns a result code into text by searching registered tables, each covering a run of consecutive
// codes. The base texts are indexed by the code itself, so their order must follow the result
// numbers. isc_result_totext and isc_result_register both call initialize first, which opens the
// catalogue and adds the base table ahead of later ones, and then hold table_use while they work
// on the list. The first table whose range holds the code supplies the text.
constexpr std::array<const char*, ISC_R_NRESULTS> base_texts = {
    "success",                          // 0
    "out of memory",                    // 1
    "timed out",                        // 2
    "no available threads",             // 3
    "address not available",            // 4
    "address in use",                   // 5
    "permission denied",                // 6
    "no pending connections",           // 7
    "network unreachable",              // 8
    "host unreachable",                 // 9
    "network down",                     // 10
    "host down",                        // 11
    "connection refused",               // 12
    "not enough free resources",        // 13
    "end of file",                      // 14
    "socket already bound",             // 15
    "reload",                           // 16
    "lock busy",                        // 17
    "already exists",                   // 18
    "ran out of space",                 // 19
    "operation canceled",               // 20
    "socket is not bound",              // 21
    "shutting down",                    // 22
    "not found",                        // 23
    "unexpected end of input",          // 24
    "failure",                          // 25
    "I/O error",                        // 26
    "not implemented",                  // 27
    "unbalanced parentheses",           // 28
    "no more",                          // 29
    "invalid file",                     // 30
    "bad base64 encoding",              // 31
    "unexpected token",                 // 32
    "quota reached",                    // 33
    "unexpected error",                 // 34
    "already running",                  // 35
    "ignore",                           // 36
    "address mask not contiguous",      // 37
    "file not found",                   // 38
    "file already exists",              // 39
    "socket is not connected",          // 40
    "out of range",                     // 41
    "out of entropy",                   // 42
    "invalid use of multicast address", // 43
    "not a file",                       // 44
    "not a directory",                  // 45
    "queue is full",                    // 46
    "address family mismatch",          // 47
    "address family not supported",     // 48
    "bad hex encoding",                 // 49
    "too many open files",              // 50
    "not blocking",                     // 51
    "unbalanced quotes",                // 52
    "operation in progress",            // 53
    "connection reset",                 // 54
    "soft quota reached",               // 55
    "not a valid number",               // 56
    "disabled",                         // 57
    "max size",                         // 58
    "invalid address format",           // 59
    "bad base32 encoding",              // 60
    "unset",                            // 61
};

constexpr int base_message_set = ISC_MSGSET_RESULT;

// One range of codes, base to last inclusive. The text pointer is kept as given, not copied, so
// the array and its strings must stay valid as long as lookups can reach them.
struct resulttable {
    unsigned int base;
    unsigned int last;
    const char** text;
    struct isc_msgcat_t* msgcat;
    int set;
};

// Re-entry guard: the list is not meant to be used from two places at once.
unsigned int tables_in_use = 0;

std::vector<resulttable>& tables() {
    // Built on the first call, so a registration made during another file's static initialisation
    // still finds a ready list.
    static std::vector<resulttable> list;
    return list;
}

// Holds the re-entry guard for the length of one operation.
class table_use {
  public:
    table_use() {
        // A nested operation stops here. It matters because push_back can move the entries while
        // isc_result_totext is walking them by reference.
        RUNTIME_CHECK(tables_in_use == 0);
        ++tables_in_use;
    }
    ~table_use() { --tables_in_use; }
    table_use(const table_use&) = delete;
    table_use& operator=(const table_use&) = delete;
};

isc_result_t add_table(unsigned int base, unsigned int nresults, const char** text,
                       struct isc_msgcat_t* msgcat, int set) {
    try {
        // The end is inclusive, so base 0 with 62 texts ends at 61. A count of 0 would wrap below
        // base, which isc_result_register rules out.
        tables().push_back({base, base + nresults - 1, text, msgcat, set});
    } catch (const std::bad_alloc&) {
        // A failed push_back leaves the list as it was, so earlier tables still answer.
        return ISC_R_NOMEMORY;
    }
    return ISC_R_SUCCESS;
}

// The base table goes in on first use of either interface.
void initialize() {
    static bool done = false;
    if (done) {
        return;
    }
    done = true;
    // Must come before the table is added, because the entry copies the current value of
    // isc_msgcat.
    isc_lib_initmsgcat();
    // The table itself is never written through this pointer.
    add_table(0, ISC_R_NRESULTS, const_cast<const char**>(base_texts.data()), isc_msgcat,
              base_message_set);
}

} // namespace

const char* isc_result_totext(isc_result_t result) {
    initialize();
    table_use guard;
    for (const resulttable& t : tables()) {
        if (result >= t.base && result <= t.last) {
            int index = static_cast<int>(result - t.base);
            // Message numbers start at 1 because isc_msgcat_get rejects 0: code 23 in the base
            // table gives index 23, message 24 and the text "not found".
            return isc_msgcat_get(t.msgcat, t.set, index + 1, t.text[index]);
        }
    }
    return "(result code text not available)";
}

isc_result_t isc_result_register(unsigned int base, unsigned int nresults, const char** text,
                                 struct isc_msgcat_t* msgcat, int set) {
    // Bases sit on class boundaries and a table may not exceed one class, so two registered tables
    // overlap just when they share a base; the earlier one then wins.
    REQUIRE(base % ISC_RESULTCLASS_SIZE == 0);
    REQUIRE(nresults <= ISC_RESULTCLASS_SIZE);
    REQUIRE(nresults > 0);
    REQUIRE(text != 0);
    initialize();
    table_use guard;
    return add_table(base, nresults, text, msgcat, set);
}
