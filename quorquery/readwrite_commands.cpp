// The commands that edit the variable list and read or write the system,
// peer and clock variables.
#include <cstdio>

#include "quor/control_message.h"
#include "quorquery.h"

namespace quorquery {

namespace {

// The optional association ID of the first argument: 0 (the system) when
// absent or 0, else a valid ID; false after the invalid-ID message.
bool optional_associd(const parsed_cmd* pcmd, associd_t* associd) {
    *associd = 0;
    // An absent argument and a typed 0 both select the system and succeed. Callers must go by the
    // return value, since *associd is 0 after a rejected ID as well.
    if (pcmd->nargs == 0 || pcmd->argval[0].uval == 0) return true;
    *associd = checkassocid(pcmd->argval[0].uval);
    // A typed 0 has already returned above, so 0 here can only mean that checkassocid refused the
    // value and printed its message; 65536 ends this way.
    return *associd != 0;
}

// The result tells the printing code how to read the status word. The clock commands bypass it and
// pass TYPE_CLOCK whatever the ID.
int vartype(associd_t associd) {
    return associd != 0 ? TYPE_PEER : TYPE_SYS;
}

// Sends the list as an authenticated write and prints what comes back. Unlike dolist, it takes an
// empty reply as a finished write and does not hold back the associd and status header.
void dowrite(const varlist& list, associd_t associd, FILE* fp) {
    std::uint16_t rstatus = 0;
    std::size_t dsize = 0;
    const char* datap = nullptr;
    if (doquerylist(list, CTL_OP_WRITEVAR, associd, true, &rstatus, &dsize, &datap) != 0) return;
    if (numhosts() > 1) std::fprintf(fp, "server=%s ", xport.currenthost.c_str());
    if (dsize == 0) {
        std::fprintf(fp, "done! (no data returned)\n");
        return;
    }
    std::fprintf(fp, "associd=%u ", associd);
    printvars(dsize, datap, rstatus, vartype(associd), false, fp);
}

// The peer variables of every cached association between two IDs.
void domulti(const parsed_cmd* pcmd, const varlist& list, bool blank_lines, FILE* fp) {
    int from = 0;
    int to = 0;
    if (!findassidrange(pcmd->argval[0].uval, pcmd->argval[1].uval, &from, &to, fp)) return;
    // Both ends of the range are included. The count is read again on each pass, so the index
    // stays within the cache even if the cache shrinks between queries.
    for (int i = from; i <= to && std::size_t(i) < numassoc(); ++i) {
        if (blank_lines && i != from) std::fprintf(fp, "\n");
        // dolist returns 0 only for a failed query, so a failure ends the whole range, while an
        // association with an empty answer is reported and passed over.
        if (!dolist(list, assocs.assoc_cache[std::size_t(i)].assid, CTL_OP_READVAR, TYPE_PEER, fp))
            return;
    }
}

} // namespace

// The argument may hold several items, as in "a=1,b". doaddvlist splits it, and a name already on
// the list gets the new value instead of a second entry.
void addvars(parsed_cmd* pcmd, FILE* fp) {
    (void)fp;
    doaddvlist(g_varlist, pcmd->argval[0].string.c_str());
}

void rmvars(parsed_cmd* pcmd, FILE* fp) {
    (void)fp;
    dormvlist(g_varlist, pcmd->argval[0].string.c_str());
}

void clearvars(parsed_cmd* pcmd, FILE* fp) {
    (void)pcmd;
    (void)fp;
    doclearvlist(g_varlist);
}

void showvars(parsed_cmd* pcmd, FILE* fp) {
    (void)pcmd;
    doprintvlist(g_varlist, fp);
}

void readlist(parsed_cmd* pcmd, FILE* fp) {
    associd_t associd = 0;
    if (!optional_associd(pcmd, &associd)) return;
    (void)dolist(g_varlist, associd, CTL_OP_READVAR, vartype(associd), fp);
}

void readvar(parsed_cmd* pcmd, FILE* fp) {
    associd_t associd = 0;
    if (!optional_associd(pcmd, &associd)) return;
    temp_varlist tmplist;
    // Argument 0 is the association ID, so the names start at 1. They are gathered in one list and
    // go out in one request; with no names the list stays empty and g_varlist is not consulted.
    for (int i = 1; i < pcmd->nargs; ++i)
        doaddvlist(tmplist, pcmd->argval[i].string.c_str());
    (void)dolist(tmplist, associd, CTL_OP_READVAR, vartype(associd), fp);
}

void writelist(parsed_cmd* pcmd, FILE* fp) {
    associd_t associd = 0;
    if (!optional_associd(pcmd, &associd)) return;
    dowrite(g_varlist, associd, fp);
}

void writevar(parsed_cmd* pcmd, FILE* fp) {
    associd_t associd = 0;
    if (!optional_associd(pcmd, &associd)) return;
    // The items live only for this command: the destructor clears the list on return, and
    // g_varlist stays as the operator left it.
    temp_varlist tmplist;
    doaddvlist(tmplist, pcmd->argval[1].string.c_str());
    dowrite(tmplist, associd, fp);
}

void clocklist(parsed_cmd* pcmd, FILE* fp) {
    associd_t associd = 0;
    if (!optional_associd(pcmd, &associd)) return;
    (void)dolist(g_varlist, associd, CTL_OP_READCLOCK, TYPE_CLOCK, fp);
}

void clockvar(parsed_cmd* pcmd, FILE* fp) {
    associd_t associd = 0;
    if (!optional_associd(pcmd, &associd)) return;
    temp_varlist tmplist;
    if (pcmd->nargs > 1) doaddvlist(tmplist, pcmd->argval[1].string.c_str());
    (void)dolist(tmplist, associd, CTL_OP_READCLOCK, TYPE_CLOCK, fp);
}

void mreadlist(parsed_cmd* pcmd, FILE* fp) {
    domulti(pcmd, g_varlist, true, fp);
}

void mreadvar(parsed_cmd* pcmd, FILE* fp) {
    temp_varlist tmplist;
    if (pcmd->nargs > 2) doaddvlist(tmplist, pcmd->argval[2].string.c_str());
    // With just the two IDs the operator's list is used, unlike readvar, which then sends an empty
    // list.
    domulti(pcmd, pcmd->nargs > 2 ? tmplist : g_varlist, false, fp);
}

} // namespace quorquery
