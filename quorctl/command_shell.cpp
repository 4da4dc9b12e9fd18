// The command shell: lines from the prompt or the options, split into
// tokens, the command found in the two tables, its arguments converted by
// the table's types, its output sent to a file when asked, and SIGINT
// leading the running command to unwind.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quor/host_lookup.h"
#include "quor/ntp_readline.h"
#include "quor/textconv.h"
#include "quorctl.h"

namespace quorctl {

// State shared by docmd and the SIGINT handler. A nonzero jump means that a command handler is
// running, and current_output is that command's output stream, null between commands.
shell_state shell;
// Written by abortcmd in signal context, hence the type. docmd clears it around each command, so
// an interrupt reaches only the command that was running.
volatile std::sig_atomic_t interrupted = 0;

void init_shell() {
    shell = shell_state{};
    interrupted = 0;
}

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}
bool ends_token(char c) {
    return c == '\0' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// What a line longer than the reader's buffer keeps for its refusal.
constexpr std::size_t LONG_LINE_KEPT = 8 * MAXLINE;
// A piece of at least this many characters without a newline is taken as the start of a longer
// line; a shorter one ends the line.
constexpr int READER_PIECE = int(MAXLINE) - 1;

// The next whole input line without its newline, false at the end of the
// input. A line the reader hands over in pieces is joined, so that docmd
// refuses it whole instead of running its pieces.
bool read_command_line(std::string& line) {
    line.clear();
    bool any = false;
    for (;;) {
        int count = 0;
        char* piece = ntp_readline(&count);
        // Input that ends after a long piece still yields the text gathered so far; only an end
        // with nothing read returns false.
        if (piece == nullptr) return any;
        any = true;
        const std::size_t n = std::strlen(piece);
        const bool newline = n > 0 && piece[n - 1] == '\n';
        // Beyond the cap, pieces are still read but dropped, so that the tail of a huge line is
        // not taken for a new command. What is kept is well over MAXLINE, so docmd still refuses
        // the line.
        if (line.size() < LONG_LINE_KEPT)
            line.append(piece, std::min(n - (newline ? 1 : 0), LONG_LINE_KEPT - line.size()));
        std::free(piece);
        if (newline || count < READER_PIECE) return true;
    }
}

void fputs_syserr(FILE* fp) {
    std::fprintf(fp, "%s\n", std::strerror(errno));
}

} // namespace

// Splits at spaces and tabs, with no quoting, and stops at the first line end. Words beyond
// MAXTOKENS are left out. No token is ever empty, which docmd relies on when it looks at a token's
// first character.
std::vector<std::string> tokenize(const char* line) {
    std::vector<std::string> tokens;
    const char* cp = line;
    while (tokens.size() < std::size_t(MAXTOKENS)) {
        while (is_blank(*cp))
            ++cp;
        if (*cp == '\0' || *cp == '\n' || *cp == '\r') break;
        const char* start = cp;
        while (!ends_token(*cp))
            ++cp;
        tokens.emplace_back(start, cp);
    }
    return tokens;
}

// Looks a word up as a prefix in both tables and returns the number of matches. *cmd is set only
// when the result is 1. An exact match wins at once: with rows "ab" and "abc", the word "ab"
// returns 1, while "a" returns 2 and is ambiguous.
int findcmd(const char* str, std::span<const cmd_entry> clist1, std::span<const cmd_entry> clist2,
            const cmd_entry** cmd) {
    const std::size_t clen = std::strlen(str);
    int nmatch = 0;
    const cmd_entry* nearmatch = nullptr;
    for (std::span<const cmd_entry> list : {clist1, clist2}) {
        for (const cmd_entry& row : list) {
            // The first-character test also keeps an empty word from matching each row, as strncmp
            // over zero characters would.
            if (row.keyword[0] != str[0] || std::strncmp(row.keyword, str, clen) != 0) continue;
            if (std::strlen(row.keyword) == clen) {
                *cmd = &row;
                return 1;
            }
            ++nmatch;
            nearmatch = &row;
        }
    }
    if (nmatch == 1) {
        *cmd = nearmatch;
        return 1;
    }
    return nmatch;
}

int getnetnum(const char* hname, sockaddr_u* num) {
    if (lookup_address_arg(hname, num)) return 1;
    std::fprintf(stderr, "***Can't find host %s\n", hname);
    return 0;
}

namespace {

// A decimal integer with an optional leading "-". The magnitude must fit
// the type: 32 bits unsigned, a long signed.
int get_integer(const char* str, int type, arg_value* argp) {
    const char* cp = str;
    const bool isneg = *cp == '-';
    if (isneg) ++cp;
    // Digits only: an empty string, a lone "-", "+5" and "0x10" are all refused here.
    if (*cp == '\0' || std::strspn(cp, "0123456789") != std::strlen(cp)) {
        std::fprintf(stderr, "***Illegal integer value %s\n", str);
        return 0;
    }
    if (isneg && type == NTP_UINT) {
        std::fprintf(stderr, "***Value %s should be unsigned\n", str);
        return 0;
    }
    // The negative range reaches one further than the positive, so the magnitude of LONG_MIN is
    // accepted.
    const unsigned long limit = type == NTP_UINT ? 0xffffffffUL
                                : isneg          ? static_cast<unsigned long>(LONG_MAX) + 1
                                                 : static_cast<unsigned long>(LONG_MAX);
    unsigned long value = 0;
    for (; *cp != '\0'; ++cp) {
        const unsigned long digit = static_cast<unsigned long>(*cp - '0');
        // Tests before multiplying, so value never wraps. With the limit 4294967295 and value
        // 429496729, the digit 5 gives (limit - 5) / 10 = 429496729 and passes; the digit 6 gives
        // 429496728 and is refused.
        if (value > (limit - digit) / 10) {
            std::fprintf(stderr, "***Illegal integer value %s\n", str);
            return 0;
        }
        value = value * 10 + digit;
    }
    // uval holds the magnitude and ival the signed number: "-5" leaves 5 and -5.
    argp->uval = value;
    // Two's complement negation keeps LONG_MIN representable.
    argp->ival = isneg ? static_cast<long>(0UL - value) : static_cast<long>(value);
    return 1;
}

} // namespace

// Converts one token by its table type. Returns 1 when the slot is filled, 0 after a printed
// error, and -1 when the token was a family option and the slot is still open. The string member
// points into the caller's token, which has to outlive the argument.
int getarg(const char* str, int code, arg_value* argp) {
    *argp = arg_value{};
    argp->string = str;
    argp->type = static_cast<std::uint8_t>(code & ~OPT);
    switch (argp->type) {
    case NTP_STR:
        return 1;
    case NTP_UINT:
    case NTP_INT:
        return get_integer(str, argp->type, argp);
    case NTP_ADD:
        // The family chosen here holds for the addresses that follow in the same command, until
        // docmd restores the default.
        if (std::strcmp(str, "-6") == 0) {
            prog.ai_fam_templ = AF_INET6;
            return -1;
        }
        if (std::strcmp(str, "-4") == 0) {
            prog.ai_fam_templ = AF_INET;
            return -1;
        }
        return getnetnum(str, &argp->netnum);
    case IP_VERSION:
        if (std::strcmp(str, "-6") == 0) {
            argp->ival = 6;
        } else if (std::strcmp(str, "-4") == 0) {
            argp->ival = 4;
        } else {
            std::fprintf(stderr, "***Version must be either 4 or 6\n");
            return 0;
        }
        return 1;
    default:
        return 1;
    }
}

void docmd(const char* cmdline) {
    // Undoes a -4 or -6 left by the previous command.
    prog.ai_fam_templ = prog.ai_fam_default;
    if (std::strlen(cmdline) >= MAXLINE) {
        std::fprintf(stderr, "***Command ignored, more than %d characters:\n%s\n", int(MAXLINE) - 1,
                     cmdline);
        return;
    }
    const std::vector<std::string> tokens = tokenize(cmdline);
    if (tokens.empty()) return;
    const char* word = tokens[0].c_str();

    const cmd_entry* xcmd = nullptr;
    const int found = findcmd(word, builtins, opcmds, &xcmd);
    if (found == 0) {
        std::fprintf(stderr, "***Command `%s' unknown\n", word);
        return;
    }
    if (found >= 2) {
        std::fprintf(stderr, "***Command `%s' ambiguous\n", word);
        return;
    }

    parsed_cmd pcmd;
    // This is the word as typed, possibly abbreviated, not the full keyword of the table.
    pcmd.keyword = word;
    const std::size_t ntok = tokens.size();
    // Only a token that begins with ">" redirects; "a>b" is an ordinary argument.
    auto redirect_token = [&](std::size_t t) { return t < ntok && tokens[t][0] == '>'; };
    int i = 0;         // argument slot
    std::size_t t = 1; // token
    while (i < MAXARGS && xcmd->arg[i] != NO) {
        const bool optional = (xcmd->arg[i] & OPT) != 0;
        if (t >= ntok) {
            if (optional) break;
            printusage(xcmd, stderr);
            return;
        }
        // Only an optional slot gives way to a redirection; a required one takes the token as its
        // argument, even if it starts with ">".
        if (optional && redirect_token(t)) break;
        const int r = getarg(tokens[t].c_str(), xcmd->arg[i], &pcmd.argval[i]);
        if (r == 0) return;
        ++t;
        // For "-6 host" the first token moves t but neither i nor nargs, so the host lands in the
        // same slot.
        if (r == -1) continue; // a family token: the slot takes the next one
        ++pcmd.nargs;
        ++i;
    }
    // Surplus words go unconverted into up to MOREARGS further slots. Handlers that take a list of
    // words, such as set and reset, count them through nargs.
    for (; i < MAXARGS + MOREARGS && t < ntok && !redirect_token(t); ++i, ++t) {
        (void)getarg(tokens[t].c_str(), NTP_STR | OPT, &pcmd.argval[i]);
        ++pcmd.nargs;
    }

    FILE* fp = stdout;
    std::string redirect_name;
    // Both ">file" and "> file" are accepted. The file is opened before the handler runs, so an
    // old file is emptied even if the command then fails.
    if (redirect_token(t)) {
        const char* fname = tokens[t].c_str() + 1;
        if (*fname == '\0') {
            if (t + 1 >= ntok) {
                std::fprintf(stderr, "***No file for redirect\n");
                return;
            }
            fname = tokens[t + 1].c_str();
        }
        redirect_name = fname;
        fp = std::fopen(fname, "w");
        if (fp == nullptr) {
            std::fprintf(stderr, "***Error opening %s: ", fname);
            fputs_syserr(stderr);
            return;
        }
    }

    // The order matters: interrupted is cleared before jump is raised, since the other way round a
    // SIGINT arriving in between would be wiped out and the command would run on.
    shell.current_output = fp;
    interrupted = 0;
    shell.jump = 1;
    xcmd->handler(&pcmd, fp);
    shell.jump = 0;
    interrupted = 0;
    if (fp != stdout) {
        // A full disk must not pass for a written file.
        const bool failed = std::ferror(fp) != 0;
        // fclose stands first so that it runs even when an error is already known; it also
        // flushes, and may be the first call to fail. The earlier ferror had to be read while the
        // stream was still open.
        if (std::fclose(fp) != 0 || failed) {
            std::fprintf(stderr, "***Error writing %s: ", redirect_name.c_str());
            fputs_syserr(stderr);
        }
    }
    shell.current_output = nullptr;
}

void getcmds() {
    (void)ntp_readline_init(prog.interactive ? shell.prompt : nullptr);
    std::string line;
    while (read_command_line(line))
        docmd(line.c_str());
    ntp_readline_uninit();
}

// Only a flag and what is written with write(2): the wait in progress
// ends with EINTR and the command unwinds through its normal returns (its
// output file is flushed and closed by docmd); at the prompt the prompt
// comes again.
void abortcmd(int sig) {
    (void)sig;
    const bool in_command = shell.jump != 0;
    if (in_command) interrupted = 1;
    ssize_t w = write(STDERR_FILENO, "\n", 1);
    if (!in_command && prog.interactive)
        w = write(STDERR_FILENO, shell.prompt, std::strlen(shell.prompt));
    (void)w;
}

void printusage(const cmd_entry* xcp, FILE* fp) {
    std::fprintf(fp, "usage: %s", xcp->keyword);
    // The family hint is printed once, before the first address argument, however many addresses
    // the command takes.
    bool family_shown = false;
    for (int i = 0; i < MAXARGS && xcp->arg[i] != NO; ++i) {
        if (!family_shown && (xcp->arg[i] & ~OPT) == NTP_ADD) {
            std::fprintf(fp, " [ -4|-6 ]");
            family_shown = true;
        }
        if (xcp->arg[i] & OPT)
            std::fprintf(fp, " [ %s ]", xcp->desc[i]);
        else
            std::fprintf(fp, " %s", xcp->desc[i]);
    }
    std::fprintf(fp, "\n");
}

namespace {

bool helpsort(const char* a, const char* b) {
    return std::strcmp(a, b) < 0;
}

} // namespace

void help(parsed_cmd* pcmd, FILE* fp) {
    // With an argument, help finds the command by the same prefix rules as docmd, so abbreviations
    // work here too.
    if (pcmd->nargs > 0) {
        const char* cmd = pcmd->argval[0].string;
        const cmd_entry* xcp = nullptr;
        const int n = findcmd(cmd, builtins, opcmds, &xcp);
        if (n == 0) {
            std::fprintf(stderr, "Command `%s' is unknown\n", cmd);
        } else if (n >= 2) {
            std::fprintf(stderr, "Command `%s' is ambiguous\n", cmd);
        } else {
            std::fprintf(fp, "function: %s\n", xcp->comment);
            printusage(xcp, fp);
        }
        return;
    }
    std::vector<const char*> list;
    for (const cmd_entry& row : builtins)
        if (row.keyword[0] != '?') list.push_back(row.keyword);
    for (const cmd_entry& row : opcmds)
        list.push_back(row.keyword);
    std::sort(list.begin(), list.end(), helpsort);
    std::size_t longest = 0;
    for (const char* w : list)
        longest = std::max(longest, std::strlen(w));
    // One column more than the longest keyword leaves a gap between entries. With a longest word
    // of 13, width is 14, 78 / 14 gives 5 columns, and 72 commands need (72 + 4) / 5 = 15 rows.
    // The max with 1 avoids a division by zero for very long words.
    const int width = int(longest) + 1;
    const std::size_t cols = std::max<std::size_t>(1, 78 / std::size_t(width));
    const std::size_t rows = (list.size() + cols - 1) / cols;
    std::fprintf(fp, "quorctl commands:\n");
    for (std::size_t r = 0; r < rows; ++r) {
        // The sorted list reads down the columns: with 15 rows, row 0 prints entries 0, 15, 30 and
        // so on.
        for (std::size_t w = r; w < list.size(); w += rows)
            std::fprintf(fp, "%-*.*s", width, width - 1, list[w]);
        std::fprintf(fp, "\n");
    }
}

} // namespace quorctl
