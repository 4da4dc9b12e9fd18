// The configuration scanner: characters with line and column bookkeeping,
// comments, quoting, the include stack, numbers and the keyword trie.
#include "ntp_scanner.h"

#include <syslog.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ntp_config_tree.h"
#include "ntp_keyword.h"
#include "ntp_parser.h"
#include "quor/emalloc.h"
#include "quor/globals.h"
#include "quor/msyslog.h"
#include "quor/safe_files.h"
#include "quor/utilities.h"

// Turns characters from a stack of files or from the remote text buffer into grammar tokens. yylex
// repeats scan_token until it returns something other than -1; scan_token skips blanks, returns
// command ends and special characters directly, and passes the rest through collect_lexeme and
// classify_lexeme. The text of a token stays in yytext and its value in yylval. followed_by
// carries state from one token to the next and decides whether a lexeme may be a keyword or number
// at all. Both sources count lines and columns in ip_file, so it must be set for remote text too.
input_file* fp[MAXINCLUDELEVEL + 1];
int curr_include_level;
input_file* ip_file;
int input_from_file = 1;
int old_config_style = 1;
int followed_by;
char yytext[MAX_LEXEME + 1];
REMOTE_CONFIG_INFO remote_config;

namespace {

void exit_program(int status) {
    std::exit(status);
}

input_file* open_include_file(const char* name) {
    return F_OPEN(FindConfig(name), "r");
}

constexpr char special_chars[] = "{}(),;|=";

// EOF is tested before the cast, which would turn it into an ordinary byte value.
bool is_space(int ch) {
    return ch != EOF && std::isspace(static_cast<unsigned char>(ch));
}

bool is_digit(char ch) {
    return std::isdigit(static_cast<unsigned char>(ch));
}

// The trie's state word fields.
constexpr unsigned sst_ch(std::uint32_t s) {
    // A state word holds the character in bits 0-7, the follby value in bits 8-9, the state after
    // a match in bits 10-20 and the alternative to try on a mismatch in bits 21-31. State numbers
    // therefore have to stay below 2048.
    return s & 0xffU;
}
constexpr int sst_fb(std::uint32_t s) {
    return static_cast<int>((s >> 8) & 0x3U);
}
constexpr unsigned sst_match(std::uint32_t s) {
    return (s >> 10) & 0x7ffU;
}
constexpr unsigned sst_other(std::uint32_t s) {
    return (s >> 21) & 0x7ffU;
}

// Reports a fatal fault. File input ends the program; remote text (or a
// replaced exit) makes the token 0, which ends the parse. Remote text also
// gets the fault into its reply, since what follows it is not read.
int lex_failure(const char* msg) {
    msyslog(LOG_ERR, "%s", msg);
    if (input_from_file)
        lex_fatal_exit(1);
    else
        remote_config_add_error(ip_file->prev_token_col_no, msg);
    yylval.Integer = 0;
    return 0;
}

int lex_fault(const char* fmt, const char* arg) {
    char msg[MAX_LEXEME + 64];
    // fmt must hold exactly one %s. The 64 bytes beyond MAX_LEXEME leave room for the fixed words
    // around a lexeme of full length.
    std::snprintf(msg, sizeof(msg), fmt, arg);
    return lex_failure(msg);
}

int lex_too_long() {
    char start[51];
    // Only the first 50 characters are quoted, which keeps the message within its buffer.
    std::size_t n = std::min(std::strlen(yytext), sizeof(start) - 1);
    std::memcpy(start, yytext, n);
    start[n] = '\0';
    char msg[160];
    std::snprintf(msg, sizeof(msg),
                  "configuration item on line %d longer than limit of %lu, began with '%s'",
                  ip_file->line_no, static_cast<unsigned long>(MAX_LEXEME), start);
    return lex_failure(msg);
}

// Converts a number lexeme into yylval; 0 after a fault.
int number_token(int token) {
    char* end = nullptr;
    // The conversion functions set errno on a fault but do not clear it on success, so a stale
    // ERANGE would reject a good number.
    errno = 0;
    switch (token) {
    case T_Integer: {
        long v = std::strtol(yytext, &end, 10);
        // This check matters for negative numbers, whose size is_integer does not test:
        // -3000000000 gets this far and is refused here.
        if (errno == ERANGE || v < INT_MIN || v > INT_MAX)
            return lex_fault("Integer cannot be represented: %s", yytext);
        yylval.Integer = static_cast<int>(v);
        return T_Integer;
    }
    case T_U_int: {
        bool hex = yytext[0] == '0' && (yytext[1] == 'x' || yytext[1] == 'X');
        const char* digits = hex ? yytext + 2 : yytext;
        unsigned long v = std::strtoul(digits, &end, hex ? 16 : 10);
        // is_u_int checks only the form. A bare "0x" passes there and is caught here because no
        // digit was consumed; 4294967296 is caught as one above UINT32_MAX.
        if (end == digits || *end != '\0' || errno == ERANGE || v > UINT32_MAX)
            return lex_fault("U_int cannot be represented: %s", yytext);
        yylval.U_int = static_cast<unsigned>(v);
        return T_U_int;
    }
    default: {
        double v = std::strtod(yytext, &end);
        // ERANGE is also reported for underflow, so infinity is tested as well: 1e999 is a fault,
        // while 1e-999 is accepted as a value at or near zero.
        if (errno == ERANGE && std::isinf(v))
            return lex_fault("Double too large to represent: %s", yytext);
        yylval.Double = v;
        return T_Double;
    }
    }
}

// The end of a file: the main file ends the input, an include file is
// closed and ends the command in progress.
int end_of_input() {
    // Remote text has no stack to pop, and the main file at level 0 is left open here.
    if (!input_from_file || curr_include_level <= 0) {
        yylval.Integer = 0;
        return 0;
    }
    FCLOSE(fp[curr_include_level]);
    fp[curr_include_level] = nullptr;
    --curr_include_level;
    // The including file resumes with its own line and column counts, since these live in its
    // record.
    ip_file = fp[curr_include_level];
    return T_EOC;
}

// Skips a comment up to (not including) the newline; returns the character
// that ended it.
int skip_comment() {
    int ch;
    // The newline is handed back to the caller, so a comment at the end of a line does not swallow
    // the end of the command.
    while ((ch = get_next_char()) != EOF && ch != '\n') {
    }
    return ch;
}

enum class lexeme_result { ok, too_long };

// Collects a lexeme into yytext; `*quoted` tells whether it held quoted text.
lexeme_result collect_lexeme(bool* quoted, int* ended_by) {
    int len = 0;
    int ch;
    auto append = [&len](int c) {
        // At len 1024 the array has just the terminator's byte left. yytext is terminated after
        // every character, so lex_too_long can print it at any point.
        if (len >= MAX_LEXEME) return false;
        yytext[len++] = static_cast<char>(c);
        yytext[len] = '\0';
        return true;
    };
    yytext[0] = '\0';
    *quoted = false;
    for (;;) {
        ch = get_next_char();
        if (ch == EOF || is_space(ch) || is_EOC(ch)) break;
        // A quote may also open in the middle of a lexeme, and the closing one ends it: ab"c d"e
        // gives "abc d", and e starts the next lexeme. Between quotes, blanks, '#' and special
        // characters are plain text.
        if (ch == '"') {
            *quoted = true;
            while ((ch = get_next_char()) != EOF && ch != '"' && ch != '\n')
                if (!append(ch)) return lexeme_result::too_long;
            if (ch == '"')
                ch = get_next_char(); // the character after the closing quote is pushed back
            break;
        }
        if (ch == '#') {
            ch = skip_comment();
            break;
        }
        // Special characters split lexemes only in the free state: a=b stops at '=' there, but is
        // one lexeme where a string is forced.
        if (followed_by == FOLLBY_TOKEN && is_special(ch)) break;
        if (!append(ch)) return lexeme_result::too_long;
    }
    *ended_by = ch;
    return lexeme_result::ok;
}

int classify_lexeme(bool quoted) {
    if (followed_by != FOLLBY_TOKEN || quoted) {
        // A flag does not use up a forced string: followed_by is left alone, so the lexeme after
        // it is still read as a string.
        if (yytext[0] == '-' && yytext[1] == '4') return T_Ipv4_flag;
        if (yytext[0] == '-' && yytext[1] == '6') return T_Ipv6_flag;
        // FOLLBY_STRING covers one lexeme, while FOLLBY_STRINGS_TO_EOC stays in force until
        // scan_token meets the end of the command.
        if (followed_by == FOLLBY_STRING) followed_by = FOLLBY_TOKEN;
        return create_string_token(yytext);
    }
    follby fb = FOLLBY_TOKEN;
    if (int token = is_keyword(yytext, &fb)) {
        followed_by = (token == T_Server && !old_config_style) ? FOLLBY_TOKEN : fb;
        return token;
    }
    // The order decides the type, since plain digits fit all three tests: 12 becomes T_Integer,
    // 3000000000 fails is_integer and becomes T_U_int, and 1.5 is left for is_double.
    if (is_integer(yytext)) return number_token(T_Integer);
    if (is_u_int(yytext)) return number_token(T_U_int);
    if (is_double(yytext)) return number_token(T_Double);
    return create_string_token(yytext);
}

void trace_token(int token) {
    if (debug < 4 || token == 0) return;
    if (token == T_EOC)
        mprintf("\t<end of command>\n");
    else
        mprintf("yylex: lexeme '%s' -> %s\n", yytext, token_name(token));
}

// One token, or -1 for an empty lexeme that is to be skipped.
int scan_token() {
    int ch;
    // In the old style a newline is both a blank and the end of a command, so the second test
    // keeps it from being skipped.
    do {
        ch = get_next_char();
    } while (is_space(ch) && !is_EOC(ch));

    if (ch == EOF) return end_of_input();
    if (is_EOC(ch)) {
        followed_by = FOLLBY_TOKEN;
        yytext[0] = '\n';
        yytext[1] = '\0';
        return T_EOC;
    }
    if (followed_by == FOLLBY_TOKEN && is_special(ch)) {
        yytext[0] = static_cast<char>(ch);
        yytext[1] = '\0';
        // In the old style the value after '=' is taken as text, even if it looks like a keyword
        // or a number.
        if (ch == '=' && old_config_style) followed_by = FOLLBY_STRING;
        return ch;
    }
    // Returning the first character before the position is noted makes the token position that of
    // the lexeme's start; lex_failure reports that column for remote text.
    push_back_char(ch);
    ip_file->prev_token_line_no = ip_file->line_no;
    ip_file->prev_token_col_no = ip_file->col_no;

    bool quoted = false;
    int ended_by = EOF;
    if (collect_lexeme(&quoted, &ended_by) == lexeme_result::too_long) return lex_too_long();
    // The last line of a file always ends its command.
    if (ended_by == EOF) {
        if (input_from_file) push_back_char('\n');
    } else {
        // The terminator is read again by the next call, which can then return it as a token of
        // its own.
        push_back_char(ended_by);
    }
    // A lexeme is empty when a comment starts right here, and also for "", which therefore yields
    // no token.
    if (yytext[0] == '\0') return -1;
    return classify_lexeme(quoted);
}

} // namespace

void (*lex_fatal_exit)(int status) = exit_program;
input_file* (*lex_open_include)(const char* name) = open_include_file;

void init_lexer() {
    for (auto& f : fp)
        f = nullptr;
    curr_include_level = 0;
    ip_file = nullptr;
    input_from_file = 1;
    old_config_style = 1;
    followed_by = FOLLBY_TOKEN;
    yytext[0] = '\0';
    std::memset(&remote_config, 0, sizeof(remote_config));
}

int yylex() {
    int token;
    do {
        // Nothing is read once "end" closed the files, or without a source.
        if (ip_file == nullptr || (input_from_file && curr_include_level < 0)) {
            yylval.Integer = 0;
            return 0;
        }
        token = scan_token();
    } while (token == -1);
    // Keywords and special characters carry their own token number as value. The excluded tokens
    // already have theirs in yylval, and it must not be overwritten.
    if (token != T_String && token != T_Integer && token != T_U_int && token != T_Double &&
        token != 0)
        yylval.Integer = token;
    trace_token(token);
    return token;
}

input_file* F_STREAM(const char* name, FILE* stream) {
    auto* f = static_cast<input_file*>(ereallocz(nullptr, sizeof(input_file), 0, 1));
    f->owned_fname = estrdup_impl(name != nullptr ? name : "");
    f->fname = f->owned_fname;
    f->stream = stream;
    f->line_no = 1;
    return f;
}

// Configuration and include files are read only when they are regular
// files of a sane size: a device, FIFO or directory is refused at once.
input_file* F_OPEN(const char* name, const char* mode) {
    FILE* stream = mode[0] == 'r'
                       ? fopen_input_file(name, MAX_CONFIG_FILE_SIZE, "configuration file")
                       : std::fopen(name, mode);
    if (stream == nullptr) return nullptr;
    return F_STREAM(name, stream);
}

// The stream is gone after fclose whatever its result, so the record is
// freed either way: keeping it would invite a second close.
int FCLOSE(input_file* stream) {
    if (stream == nullptr) return 0;
    int result = stream->stream != nullptr ? std::fclose(stream->stream) : 0;
    std::free(stream->owned_fname);
    std::free(stream);
    return result;
}

int FGETC(input_file* stream) {
    int ch;
    // Bytes above 127 vanish, and so do NUL bytes, which would cut a lexeme.
    do {
        ch = getc_unlocked(stream->stream); // single-threaded: no per-byte locking
    } while (ch != EOF && (ch >= 128 || ch == '\0'));
    if (ch == EOF) return EOF;
    ++stream->col_no;
    if (ch == '\n') {
        // The column is kept so that a pushed-back newline can return to the end of its line.
        stream->prev_line_col_no = stream->col_no;
        ++stream->line_no;
        stream->col_no = 1;
    }
    return ch;
}

namespace {

// Reverses the counting done on reading. A newline read at column 9 saves 10 and sets column 1;
// undoing it restores 10, then steps back to 9. Only one newline can be undone, as the saved
// column is then spent.
void unget_bookkeeping(int ch, input_file* stream) {
    if (ch == '\n') {
        stream->col_no = stream->prev_line_col_no;
        stream->prev_line_col_no = -1;
        --stream->line_no;
    }
    --stream->col_no;
}

} // namespace

int UNGETC(int ch, input_file* stream) {
    unget_bookkeeping(ch, stream);
    return std::ungetc(ch, stream->stream);
}

int get_next_char() {
    if (input_from_file) return FGETC(ip_file);
    int pos = remote_config.pos;
    // The text ends at a NUL or at the end of the buffer. pos does not move then, so further calls
    // keep returning EOF.
    if (pos < 0 || pos >= MAXLINE || remote_config.buffer[pos] == '\0') return EOF;
    int ch = static_cast<unsigned char>(remote_config.buffer[pos]);
    ++ip_file->col_no;
    ++remote_config.pos;
    if (ch == '\n') {
        ip_file->prev_line_col_no = ip_file->col_no;
        ++ip_file->line_no;
        ip_file->col_no = 1;
    }
    return ch;
}

void push_back_char(int ch) {
    if (ch == EOF) return;
    if (input_from_file) {
        UNGETC(ch, ip_file);
        return;
    }
    unget_bookkeeping(ch, ip_file);
    // Only the index moves back and ch is not stored, so it must be the character just read.
    if (remote_config.pos > 0) --remote_config.pos;
}

int is_keyword(const char* lexeme, follby* pfollowedby) {
    if (lexeme == nullptr || *lexeme == '\0') return 0;
    unsigned state = SST_ROOT;
    for (const char* p = lexeme; *p != '\0'; ++p) {
        const unsigned ch = static_cast<unsigned char>(*p);
        // sst_other leads through the alternatives for this position, and sst_match goes on to the
        // next character. State 0 means there is nothing left to try.
        while (state != 0 && sst_ch(sst[state]) != ch)
            state = sst_other(sst[state]);
        if (state == 0) return 0;
        if (p[1] == '\0') {
            int fb = sst_fb(sst[state]);
            // The lexeme is only the beginning of a longer keyword.
            if (fb == FOLLBY_NON_ACCEPTING) return 0;
            *pfollowedby = static_cast<follby>(fb);
            // The number of the accepting state is itself the token.
            return static_cast<int>(state);
        }
        state = sst_match(sst[state]);
    }
    return 0;
}

int is_integer(const char* lexeme) {
    const char* p = lexeme;
    bool negative = *p == '-';
    if (negative)
        ++p;
    else if (*p == '\0')
        return 0;
    unsigned long value = 0;
    for (; *p != '\0'; ++p) {
        if (!is_digit(*p)) return 0;
        if (!negative) {
            value = value * 10 + static_cast<unsigned long>(*p - '0');
            // Larger values are refused here so that is_u_int can claim them.
            if (value > 2147483647UL) return 0;
        }
    }
    return 1;
}

int is_u_int(const char* lexeme) {
    const char* p = lexeme;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        for (p += 2; *p != '\0'; ++p)
            if (!std::isxdigit(static_cast<unsigned char>(*p))) return 0;
        return 1;
    }
    if (*p == '\0') return 0;
    for (; *p != '\0'; ++p)
        if (!is_digit(*p)) return 0;
    return 1;
}

int is_double(const char* lexeme) {
    const char* p = lexeme;
    int digits = 0;
    if (*p == '+' || *p == '-') ++p;
    for (; is_digit(*p); ++p)
        ++digits;
    if (*p == '.')
        for (++p; is_digit(*p); ++p)
            ++digits;
    // One digit on either side of the point is enough: "5." and ".5" pass, "." does not.
    if (digits == 0) return 0;
    if (*p == 'e' || *p == 'E') {
        ++p;
        if (*p == '+' || *p == '-') ++p;
        while (is_digit(*p))
            ++p;
    }
    return *p == '\0';
}

int is_special(int ch) {
    // Zero is excluded because strchr would find the string's terminator.
    return ch > 0 && ch < 128 && std::strchr(special_chars, ch) != nullptr;
}

int is_EOC(int ch) {
    return (old_config_style && ch == '\n') || (!old_config_style && ch == ';');
}

int create_string_token(const char* lexeme) {
    const char* p = lexeme;
    while (is_space(static_cast<unsigned char>(*p)))
        ++p;
    // Text made only of blanks, which can come from quotes, counts as the end of the command.
    if (*p == '\0') {
        yylval.Integer = T_EOC;
        return T_EOC;
    }
    // The copy is needed because the next lexeme overwrites yytext.
    yylval.String = estrdup_impl(lexeme);
    return T_String;
}

void remote_config_add_error(int col, const char* msg) {
    int pos = std::max(remote_config.err_pos, 0);
    if (pos < MAXLINE - 1) {
        int room = MAXLINE - pos;
        int n = std::snprintf(remote_config.err_msg + pos, static_cast<std::size_t>(room),
                              "column %d %s", col, msg);
        // snprintf returns the untruncated length, hence the limit. At pos 1000 with 24 bytes of
        // room, a 40-character message leaves err_pos at 1023, and later errors are only counted.
        if (n > 0) remote_config.err_pos = pos + std::min(n, room - 1);
    }
    remote_config.no_errors++;
}

const char* keyword(int token) {
    if (token < LOWEST_KEYWORD_ID || token > HIGHEST_KEYWORD_ID) return "(keyword not found)";
    const char* text = keyword_text[token - LOWEST_KEYWORD_ID];
    return text != nullptr ? text : "(keyword not found)";
}

char* quote_if_needed(const char* text) {
    bool needs = false;
    for (const char* p = text; *p != '\0'; ++p)
        if (is_space(static_cast<unsigned char>(*p)) || is_special(static_cast<unsigned char>(*p)))
            needs = true;
    // Each path returns a new allocation, so the caller can free the result without knowing
    // whether quotes were added.
    if (!needs || text[0] == '"') return estrdup_impl(text);
    std::size_t len = std::strlen(text);
    auto* quoted = static_cast<char*>(emalloc(len + 3));
    quoted[0] = '"';
    std::memcpy(quoted + 1, text, len);
    quoted[len + 1] = '"';
    quoted[len + 2] = '\0';
    return quoted;
}
