// Variable lists: the operator's list kept across commands, the lists a
// command builds for itself, and the request text made from a list.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "quor/control_message.h"
#include "quorquery.h"

namespace quorquery {

// The operator's list. addvars, rmvars and clearvars change it, and it keeps its contents from one
// command to the next.
varlist g_varlist;

temp_varlist::~temp_varlist() {
    doclearvlist(*this);
}

// Gives the entry with this name, else the first free one, else null when the list is full. This
// relies on the used entries standing together at the front, so callers must check the name to
// tell a match from a free entry.
varlist_entry* findlistvar(varlist& list, const char* name) {
    for (varlist_entry& e : list.entries) {
        if (!e.name || *e.name == name) return &e;
    }
    return nullptr;
}

namespace {

// Calls fn(name, value or null) for every item of the text while it
// returns true.
template <typename F> void for_each_item(const char* vars, F&& fn) {
    // nextvar advances p and len itself and hands out pointers to its own static buffers, so fn
    // must take what it wants to keep before the next item is read. A malformed item ends the walk
    // just as the end of the text does.
    std::size_t len = std::strlen(vars);
    const char* p = vars;
    char* name = nullptr;
    char* value = nullptr;
    while (nextvar(&len, &p, &name, &value))
        if (!fn(name, value)) return;
}

} // namespace

void doaddvlist(varlist& list, const char* vars) {
    for_each_item(vars, [&](const char* name, const char* value) {
        varlist_entry* vl = findlistvar(list, name);
        // Null means a new name with no free entry left. Returning false drops the remaining
        // items; those already added stay.
        if (vl == nullptr) {
            std::fprintf(stderr, "Variable list full\n");
            return false;
        }
        // A known name loses its old value even when the new item has none: "a" after "a=1" leaves
        // a without a value.
        if (!vl->name)
            vl->name = name;
        else
            vl->value.reset();
        if (value != nullptr) vl->value = value;
        return true;
    });
}

void dormvlist(varlist& list, const char* vars) {
    for_each_item(vars, [&](const char* name, const char*) {
        varlist_entry* vl = findlistvar(list, name);
        // An unnamed result is the free entry findlistvar offers for adding, so it counts as not
        // found. The walk goes on to the other names.
        if (vl == nullptr || !vl->name) {
            std::fprintf(stderr, "Variable `%s' not found\n", name);
            return true;
        }
        // Closing the gap keeps the used entries together: removing b from a, b, c gives a, c.
        // Without this, every walk that stops at the first unnamed entry would miss c.
        varlist_entry* const end = list.entries + MAXLIST;
        for (varlist_entry* e = vl; e + 1 < end; ++e)
            *e = std::move(e[1]);
        // The shift leaves the last entry as moved-from, or as the removed one itself when that
        // was last, so it is emptied explicitly.
        end[-1] = varlist_entry{};
        return true;
    });
}

void doclearvlist(varlist& list) {
    for (varlist_entry& e : list.entries)
        e = varlist_entry{};
}

void doprintvlist(const varlist& list, FILE* fp) {
    if (list.empty()) {
        std::fprintf(fp, "No variables on list\n");
        return;
    }
    for (const varlist_entry& e : list.entries) {
        if (!e.name) break;
        if (e.value)
            std::fprintf(fp, "%s=%s\n", e.name->c_str(), e.value->c_str());
        else
            std::fprintf(fp, "%s\n", e.name->c_str());
    }
}

// Builds text such as "a=1,b" from whole items only. It stops at the first item that would exceed
// maxsize and does not try shorter ones after it.
std::string makequerydata(const varlist& list, std::size_t maxsize) {
    std::string out;
    for (const varlist_entry& e : list.entries) {
        if (!e.name) break;
        // Counts the "=" and, after the first item, the comma. With "a=1" in place, "b=22" needs 4
        // + 1 = 5, which makes 8 in all.
        std::size_t needed = e.name->size() + (e.value ? 1 + e.value->size() : 0);
        if (!out.empty()) ++needed;
        if (out.size() + needed > maxsize) break;
        if (!out.empty()) out += ',';
        out += *e.name;
        if (e.value) {
            out += '=';
            out += *e.value;
        }
    }
    return out;
}

int doquerylist(const varlist& list, int op, associd_t associd, bool auth, std::uint16_t* rstatus,
                std::size_t* dsize, const char** datap) {
    const std::string data = makequerydata(list, CTL_MAX_DATA_LEN);
    return doquery(op, associd, auth, data.size(), data.c_str(), rstatus, dsize, datap);
}

// Returns 0 only when the query failed. An empty reply prints a message and returns 1, so a loop
// over several associations can go on.
int dolist(const varlist& list, associd_t associd, int op, int type, FILE* fp) {
    std::uint16_t rstatus = 0;
    std::size_t dsize = 0;
    const char* datap = nullptr;
    if (doquerylist(list, op, associd, false, &rstatus, &dsize, &datap) != 0) return 0;

    if (numhosts() > 1) std::fprintf(fp, "server=%s ", xport.currenthost.c_str());
    if (dsize == 0) {
        // The word carries its own leading blank, so the messages read correctly with and without
        // it.
        const char* clock = type == TYPE_CLOCK ? " clock" : "";
        if (associd == 0)
            std::fprintf(fp, "No system%s variables returned\n", clock);
        else
            std::fprintf(fp, "No information returned for%s association %u\n", clock, associd);
        return 1;
    }
    // The header is left out only when particular variables were asked for and old_rv is off; an
    // empty list still shows it.
    const bool quiet = !prog.old_rv && !list.empty();
    if (!quiet) std::fprintf(fp, "associd=%u ", associd);
    printvars(dsize, datap, rstatus, type, quiet, fp);
    return 1;
}

// Valid IDs are 1 to 65535, which leaves 0 free as the error result. The range is tested before
// the narrowing cast, which would turn 65537 into 1.
associd_t checkassocid(unsigned long value) {
    if (value == 0 || value > 0xffff) {
        std::fprintf(stderr, "***Invalid association ID %lu specified\n",
                     static_cast<unsigned long>(value));
        return 0;
    }
    return static_cast<associd_t>(value);
}

int findassidrange(unsigned long assid1, unsigned long assid2, int* from, int* to, FILE* fp) {
    // The associations are fetched only when none are cached. The result can be ignored because an
    // empty cache leads to the not-found message below.
    if (numassoc() == 0) (void)dogetassoc(fp);
    const associd_t a1 = checkassocid(assid1);
    if (a1 == 0) return 0;
    const associd_t a2 = checkassocid(assid2);
    if (a2 == 0) return 0;
    int f = -1;
    int t = -1;
    for (std::size_t i = 0; i < numassoc(); ++i) {
        if (assocs.assoc_cache[i].assid == a1) f = int(i);
        if (assocs.assoc_cache[i].assid == a2) t = int(i);
    }
    // Only the first missing ID is reported. The IDs may be given in either order: cache positions
    // 5 and 2 give the range 2 to 5.
    for (const auto& [pos, id] : {std::pair{f, a1}, std::pair{t, a2}}) {
        if (pos < 0) {
            std::fprintf(stderr, "***Association ID %u not found in list\n", id);
            return 0;
        }
    }
    *from = std::min(f, t);
    *to = std::max(f, t);
    return 1;
}

} // namespace quorquery
