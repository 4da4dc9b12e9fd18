// The command shell: a line becomes tokens, the first token a command of
// one of the two tables, the others its arguments by their declared
// types, and a trailing ">" a file the command writes to.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quor/ntp_readline.h"
#include "quor/signals.h"
#include "quor/textconv.h"
#include "quorquery.h"

namespace quorquery {

// Reads command lines and runs them: getcmds fetches a line, and docmd splits it, finds the
// command, converts its arguments, opens any redirect and calls the handler. The shell object is
// shared with the SIGINT handler, which reads jump to tell a running command from the prompt.
// init_shell has to run before getcmds, which takes the prompt from it. The token and argument
// strings are wiped whichever way docmd returns.
shell_state shell;

void init_shell() {
    shell.prompt = "quorquery> ";
    shell.current_output = stdout;
    shell.jump = 0;
}

namespace {

bool line_end(std::string_view line, std::size_t i) {
    // The bounds test comes first, so line[i] is not read past the view. A line break or NUL ends
    // the command even inside quotes.
    return i >= line.size() || line[i] == '\n' || line[i] == '\r' || line[i] == '\0';
}

// Passwords pass through the tokens and the line: nothing of them is left
// behind in freed memory.
void wipe(std::string& s) {
    // explicit_bzero is used because a plain memset before the memory is freed may be optimized
    // away, and clear() alone leaves the bytes where they are.
    if (!s.empty()) explicit_bzero(s.data(), s.size());
    s.clear();
}

struct wiped_tokens {
    std::vector<std::string> v;
    ~wiped_tokens() {
        for (std::string& s : v)
            wipe(s);
    }
};

// getarg copies a token into argval, so these strings need wiping apart from the tokens.
struct wiped_cmd {
    parsed_cmd pcmd;
    ~wiped_cmd() {
        for (arg_v& a : pcmd.argval)
            wipe(a.string);
    }
};

} // namespace

// Splits at blanks and quotes; a quote also starts a new token in the middle of a word, so ab"c d"
// gives the two tokens ab and c d. Text after the MAXTOKENS-th token is dropped.
std::vector<std::string> tokenize(std::string_view line) {
    std::vector<std::string> tokens;
    std::size_t i = 0;
    while (tokens.size() < std::size_t(MAXTOKENS)) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        if (line_end(line, i)) break;
        std::string tok;
        if (tokens.size() == 1 && tokens[0][0] == ':') {
            // ":config" takes the rest of the line, blanks and all.
            while (!line_end(line, i))
                tok += line[i++];
        } else if (line[i] == '"') {
            ++i;
            // An empty pair of quotes still yields an empty token, and a missing closing quote
            // lets the token run to the end of the line.
            while (!line_end(line, i) && line[i] != '"')
                tok += line[i++];
            if (i < line.size() && line[i] == '"') ++i;
        } else {
            // Blank, quote and line end are already ruled out for the first character, so this
            // takes at least one and the outer loop moves on.
            while (!line_end(line, i) && std::strchr("\" \t", line[i]) == nullptr)
                tok += line[i++];
        }
        tokens.push_back(std::move(tok));
    }
    return tokens;
}

// Finds a command by its full name or a prefix and returns the number of matches; *cmd is set only
// when that is 1. An exact match wins at once: with the keywords host and hostnames, "host"
// returns 1, "hostn" returns 1 and "hos" returns 2. An empty string is a prefix of every keyword.
int findcmd(std::string_view str, std::span<const cmd_entry> clist1,
            std::span<const cmd_entry> clist2, const cmd_entry** cmd) {
    int nmatch = 0;
    const cmd_entry* nearmatch = nullptr;
    for (std::span<const cmd_entry> clist : {clist1, clist2}) {
        for (const cmd_entry& c : clist) {
            const std::string_view kw = c.keyword;
            if (kw.substr(0, str.size()) != str) continue;
            if (kw.size() == str.size()) {
                *cmd = &c;
                return 1;
            }
            ++nmatch;
            nearmatch = &c;
        }
    }
    if (nmatch == 1) *cmd = nearmatch;
    return nmatch;
}

bool getarg(const std::string& str, int code, arg_v* argp) {
    // The OPT bit only says whether the argument may be missing, so it is masked off before the
    // type is compared.
    switch (code & ~OPT) {
    case NTP_STR:
        argp->string = str;
        return true;
    case NTP_ADD:
        return getnetnum(str.c_str(), &argp->netnum, nullptr, AF_UNSPEC) != 0;
    case NTP_UINT:
        // "&n" names the n-th cached association. An empty cache is filled first, and the argument
        // fails if it is still empty after that.
        if (str[0] == '&') {
            if (numassoc() == 0) {
                (void)dogetassoc(stdout);
                if (numassoc() == 0) {
                    std::fprintf(stderr, "***No associations found, `%s' unknown\n", str.c_str());
                    return false;
                }
            }
            unsigned long idx = 0;
            if (!atouint(str.c_str() + 1, &idx) || idx == 0) {
                std::fprintf(stderr, "***Association index `%s' invalid/undecodable\n",
                             str.c_str());
                return false;
            }
            // The index counts from 1 and is held to the last entry: with 5 associations "&9"
            // gives the fifth. Zero was refused above, so idx - 1 cannot wrap.
            idx = std::min<unsigned long>(idx, numassoc());
            argp->uval = assocs.assoc_cache[idx - 1].assid;
            return true;
        }
        if (!atouint(str.c_str(), &argp->uval)) {
            std::fprintf(stderr, "***Illegal unsigned value %s\n", str.c_str());
            return false;
        }
        return true;
    case NTP_INT:
        if (!atoint(str.c_str(), &argp->ival)) {
            std::fprintf(stderr, "***Illegal integer value %s\n", str.c_str());
            return false;
        }
        return true;
    case IP_VERSION:
        if (str == "-6") {
            argp->ival = 6;
        } else if (str == "-4") {
            argp->ival = 4;
        } else {
            std::fprintf(stderr, "***Version must be either 4 or 6\n");
            return false;
        }
        return true;
    default:
        return true;
    }
}

void printusage(const cmd_entry* xcp, FILE* fp) {
    std::fprintf(fp, "usage: %s", xcp->keyword);
    for (int i = 0; i < MAXARGS && xcp->arg[i] != NO; ++i) {
        if (xcp->arg[i] & OPT)
            std::fprintf(fp, " [ %s ]", xcp->desc[i]);
        else
            std::fprintf(fp, " %s", xcp->desc[i]);
    }
    std::fprintf(fp, "\n");
}

void docmd(const char* cmdline) {
    // Cleared for each line, so that an interrupt left from the last command does not abandon this
    // one.
    interrupt_pending = 0;
    wiped_tokens tokens{tokenize(cmdline)};
    const std::vector<std::string>& tok = tokens.v;
    if (tok.empty()) return;

    const cmd_entry* xcmd = nullptr;
    const int found =
        findcmd(tok[0], std::span(builtins, n_builtins), std::span(opcmds, n_opcmds), &xcmd);
    if (found == 0) {
        std::fprintf(stderr, "***Command `%s' unknown\n", tok[0].c_str());
        return;
    }
    if (found >= 2) {
        std::fprintf(stderr, "***Command `%s' ambiguous\n", tok[0].c_str());
        return;
    }
    for (std::size_t i = 1 + MAXARGS; i < tok.size(); ++i)
        std::fprintf(stderr, "***Extra arg `%s' ignored\n", tok[i].c_str());

    wiped_cmd w;
    parsed_cmd& pcmd = w.pcmd;
    pcmd.keyword = tok[0];
    // ti moves through the tokens in step with the declared arguments; after the loop it stands at
    // the first token not taken, which is where a redirect is looked for.
    std::size_t ti = 1;
    for (int i = 0; i < MAXARGS && xcmd->arg[i] != NO; ++i, ++ti) {
        if (ti >= tok.size()) {
            if (!(xcmd->arg[i] & OPT)) {
                printusage(xcmd, stderr);
                return;
            }
            break;
        }
        // Only an optional argument gives way to a redirect; for a required one a token starting
        // with ">" is taken as its value.
        if ((xcmd->arg[i] & OPT) && tok[ti][0] == '>') break;
        if (!getarg(tok[ti], xcmd->arg[i], &pcmd.argval[i])) return;
        ++pcmd.nargs;
    }

    FILE* fp = stdout;
    bool redirected = false;
    if (ti < tok.size() && tok[ti][0] == '>') {
        // Both ">file" and "> file" are accepted.
        std::string fname;
        if (tok[ti].size() > 1)
            fname = tok[ti].substr(1);
        else if (ti + 1 < tok.size())
            fname = tok[ti + 1];
        if (fname.empty()) {
            std::fprintf(stderr, "***No file for redirect\n");
            return;
        }
        // Opening with "w" empties an existing file, so it waits until the arguments have been
        // converted; a line refused earlier leaves the file alone.
        fp = std::fopen(fname.c_str(), "w");
        if (fp == nullptr) {
            std::fprintf(stderr, "***Error opening %s: %s\n", fname.c_str(), std::strerror(errno));
            return;
        }
        redirected = true;
    }

    // SIGINT only marks the command interrupted; it unwinds at its next
    // wait or request, and its file is closed here as always.
    shell.current_output = fp;
    // Set only around the handler call, so a SIGINT at any other time is not counted against a
    // command.
    shell.jump = 1;
    xcmd->handler(&pcmd, fp);
    shell.jump = 0;
    if (interrupt_pending && fp == stdout) std::fflush(stdout);
    if (redirected) std::fclose(fp);
    // The redirect file is closed by now, so current_output must not go on pointing to it.
    shell.current_output = stdout;
}

void getcmds() {
    (void)ntp_readline_init(prog.interactive ? shell.prompt.c_str() : nullptr);
    for (;;) {
        int count = 0;
        // Installed anew before each read, since restore_sigint replaces it while a command runs.
        if (prog.interactive) signal_restarting(SIGINT, abortcmd);
        char* line = ntp_readline(&count);
        if (line == nullptr) break;
        restore_sigint();
        docmd(line);
        // The line may hold a password, so it is wiped before it is freed.
        explicit_bzero(line, std::size_t(count));
        std::free(line);
    }
    ntp_readline_uninit();
}

// At the prompt the handler writes the prompt again itself and the read of
// the line is restarted (getcmds): a SIGINT that comes after the prompt was
// written but before the read began is then handled as one during the read.
void abortcmd(int sig) {
    (void)sig;
    // This runs as a signal handler, so it keeps to flags and write(), which is async-signal-safe
    // where stdio is not.
    const bool in_command = shell.jump != 0;
    if (in_command) interrupt_pending = 1;
    ssize_t w = write(STDERR_FILENO, "\n", 1);
    if (!in_command && prog.interactive)
        w = write(STDERR_FILENO, shell.prompt.data(), shell.prompt.size());
    (void)w;
}

// In a command an interrupted read or wait ends with EINTR, so that the
// command is abandoned at once.
void restore_sigint() {
    if (prog.interactive) signal_no_reset(SIGINT, abortcmd);
}

void help(parsed_cmd* pcmd, FILE* fp) {
    if (pcmd->nargs == 0) {
        std::vector<const char*> list;
        // The list stops at 100 names, and "?" is left out of it.
        for (std::size_t i = 0; i < n_builtins && list.size() < 100; ++i)
            if (std::strcmp(builtins[i].keyword, "?") != 0) list.push_back(builtins[i].keyword);
        for (std::size_t i = 0; i < n_opcmds && list.size() < 100; ++i)
            list.push_back(opcmds[i].keyword);
        std::sort(list.begin(), list.end(),
                  [](const char* a, const char* b) { return std::strcmp(a, b) < 0; });
        std::size_t longest = 0;
        for (const char* w : list)
            longest = std::max(longest, std::strlen(w));
        const int width = int(longest) + 1;
        // With a longest name of 12 the width is 13, which gives 76 / 13 = 5 columns; 23 names
        // then need (23 + 4) / 5 = 5 rows. The lower bound of 1 keeps the next line from dividing
        // by zero when a name has 76 characters or more.
        const std::size_t cols = std::max<std::size_t>(1, 76 / std::size_t(width));
        const std::size_t rows = (list.size() + cols - 1) / cols;
        std::fprintf(fp, "quorquery commands:\n");
        for (std::size_t r = 0; r < rows; ++r) {
            // Names run down the columns: with 5 rows the first line prints entries 0, 5, 10, 15
            // and 20.
            for (std::size_t w = r; w < list.size(); w += rows)
                std::fprintf(fp, "%-*.*s", width, width - 1, list[w]);
            std::fprintf(fp, "\n");
        }
        return;
    }
    const std::string& cmd = pcmd->argval[0].string;
    const cmd_entry* xcp = nullptr;
    // The same lookup as in docmd, so help takes the same abbreviations and finds the same ones
    // ambiguous.
    const int n = findcmd(cmd, std::span(builtins, n_builtins), std::span(opcmds, n_opcmds), &xcp);
    if (n == 0) {
        std::fprintf(stderr, "Command `%s' is unknown\n", cmd.c_str());
        return;
    }
    if (n >= 2) {
        std::fprintf(stderr, "Command `%s' is ambiguous\n", cmd.c_str());
        return;
    }
    std::fprintf(fp, "function: %s\n", xcp->comment);
    printusage(xcp, fp);
}

} // namespace quorquery
