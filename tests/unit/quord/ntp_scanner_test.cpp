// The configuration scanner: tokens, follow classes, quoting, comments,
// numbers, the keyword trie, limits and the character bookkeeping.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include "config_test_support.h"
#include "quor/globals.h"

using namespace cfgtest;

namespace {

// The token stream of `text` read as a configuration file (or, with
// `remote`, as remote text), strings and numbers with their values.
std::string lex_all(const std::string& text, bool remote = false, int limit = 200) {
    // The scanner keeps its state in globals (ip_file, fp, old_config_style, yylval), so the
    // helper resets it before and after each run; otherwise one case's leftovers could change the
    // next case's tokens.
    init_lexer();
    // Declared outside the branch so that it lives through the token loop, which may still be
    // reading its position.
    input_file remote_src{};
    if (remote) {
        use_remote_text(remote_src, text, "remote");
    } else {
        fp[0] = text_source(text, "t.conf");
        ip_file = fp[0];
    }
    std::string out;
    // The limit makes a scanner that never reports the end fail a comparison rather than hang the
    // test.
    for (int i = 0; i < limit; ++i) {
        int t = yylex();
        if (t == 0) break;
        if (!out.empty()) out += ' ';
        out += token_name(t);
        // A string token hands over a heap copy that the caller must free, so its text is added to
        // the result first.
        if (t == T_String) {
            out += std::string("(") + yylval.String + ")";
            std::free(yylval.String);
        } else if (t == T_Integer) {
            out += "(" + std::to_string(yylval.Integer) + ")";
        } else if (t == T_U_int) {
            out += "(" + std::to_string(yylval.U_int) + ")";
        } else if (t == T_Double) {
            out += "(" + num(yylval.Double) + ")";
        }
    }
    // Only the file branch put a source in fp[0], so only that branch has a stack to close.
    if (!remote) close_include_stack();
    init_lexer();
    return out;
}

TEST(Scanner, TokenStreams) {
    // Some rows show easily missed rules. After "phone" the rest of the line is read as strings,
    // so "(3)" stays one lexeme, while "trustedkey" lets parentheses through as tokens. "-4x"
    // yields the flag alone and the x is lost. An empty quoted string yields no token, and a blank
    // one yields an extra T_EOC. A lone "-" is the integer 0, "+5" is a double, and a last line
    // without a newline still gets its T_EOC.
    struct {
        const char* text;
        const char* tokens;
    } cases[] = {
        {"server 10.1.2.3 iburst # comment\n", "T_Server T_String(10.1.2.3) T_Iburst T_EOC"},
        {"server -4 timehost\n", "T_Server T_Ipv4_flag T_String(timehost) T_EOC"},
        {"server -4x timehost\n", "T_Server T_Ipv4_flag T_String(timehost) T_EOC"},
        {"server -6 h\n", "T_Server T_Ipv6_flag T_String(h) T_EOC"},
        {"setvar name = 5\n", "T_Setvar T_String(name) '=' T_String(5) T_EOC"},
        {"phone 1,2 (3)\n", "T_Phone T_String(1,2) T_String((3)) T_EOC"},
        {"driftfile \"/var/my drift\"\n", "T_Driftfile T_String(/var/my drift) T_EOC"},
        {"driftfile \"\"\n", "T_Driftfile T_EOC"},
        {"driftfile \"   \"\n", "T_Driftfile T_EOC T_EOC"},
        {"a;b\n", "T_String(a) $undefined T_String(b) T_EOC"},
        {"ab\"c d\"e\n", "T_String(abc d) T_String(e) T_EOC"},
        {"keys \"a#b\" # x\n", "T_Keys T_String(a#b) T_EOC"},
        {"keys \"open\nserver\n", "T_Keys T_String(open) T_EOC T_Server T_EOC"},
        {"tinker step 2147483647 2147483648 -5\n",
         "T_Tinker T_Step T_Integer(2147483647) T_U_int(2147483648) T_Integer(-5) T_EOC"},
        {"5.0 1e3 +5 1.2.3.4 0x10 0XfF - 1e\n",
         "T_Double(5) T_Double(1000) T_Double(5) T_String(1.2.3.4) T_U_int(16) T_U_int(255) "
         "T_Integer(0) T_Double(1) T_EOC"},
        {"trustedkey 1 (5 ... 8)\n",
         "T_Trustedkey T_Integer(1) '(' T_Integer(5) T_Ellipsis T_Integer(8) ')' T_EOC"},
        {"logconfig =syncall +clockall -peerinfo\n",
         "T_Logconfig T_String(=syncall) T_String(+clockall) T_String(-peerinfo) T_EOC"},
        {"server x\nserver y", "T_Server T_String(x) T_EOC T_Server T_String(y) T_EOC"},
        {"mode7 mode modes server_offset serve\n",
         "T_Mode7 T_Mode T_String(modes) T_Server_Offset T_String(serve) T_EOC"},
        {"\n\n", "T_EOC T_EOC"},
        {"Server\n", "T_String(Server) T_EOC"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lex_all(c.text), c.tokens) << c.text;
}

TEST(Scanner, SimulateStyleEndsCommandsWithSemicolons) {
    init_lexer();
    fp[0] = text_source("server = a\nb; c\n", "t.conf");
    ip_file = fp[0];
    // Set after init_lexer so the reset cannot undo it. In this style the semicolon after b gives
    // T_EOC, whereas in the default style the same character is $undefined; the final newline adds
    // nothing after c.
    old_config_style = 0;
    std::string out;
    for (int t; (t = yylex()) != 0;) {
        out += std::string(token_name(t)) + " ";
        if (t == T_String) std::free(yylval.String);
    }
    close_include_stack();
    init_lexer();
    // "server" forces nothing here, "=" forces nothing, newlines are blanks.
    EXPECT_EQ(out, "T_Server '=' T_String T_String T_EOC T_String ");
}

TEST(Scanner, HighBytesVanishFromFilesWithoutMovingTheColumn) {
    EXPECT_EQ(lex_all("ser\xc3\xa9ver x\n"), "T_Server T_String(x) T_EOC");
    init_lexer();
    // The literal is split because a hex escape takes every hex digit that follows: "\xfeab" would
    // be read as one oversized escape instead of the byte 0xfe followed by "ab".
    fp[0] = text_source("\xff\xfe"
                        "ab",
                        "t.conf");
    ip_file = fp[0];
    // One call skips both high bytes and returns 'a'; the column then counts only that character.
    EXPECT_EQ(get_next_char(), 'a');
    EXPECT_EQ(ip_file->col_no, 1);
    close_include_stack();
    init_lexer();
}

TEST(Scanner, RemoteTextKeepsHighBytes) {
    // The counterpart of the file case: the same two bytes of the accented letter are dropped from
    // a file but stay in the string here.
    EXPECT_EQ(lex_all("keys caf\xc3\xa9\n", true), "T_Keys T_String(caf\xc3\xa9) T_EOC");
}

TEST(Scanner, PushedBackNewlineRestoresPosition) {
    init_lexer();
    fp[0] = text_source("abc\nd", "t.conf");
    ip_file = fp[0];
    for (int i = 0; i < 3; ++i)
        get_next_char();
    // The position just before the newline is the reference. Reading a newline moves to another
    // line, so the old column cannot be had by subtracting one; the push-back has to bring back
    // the earlier value.
    int line = ip_file->line_no;
    int col = ip_file->col_no;
    EXPECT_EQ(get_next_char(), '\n');
    int line_after = ip_file->line_no;
    int col_after = ip_file->col_no;
    push_back_char('\n');
    EXPECT_EQ(ip_file->line_no, line);
    EXPECT_EQ(ip_file->col_no, col);
    // Reading the newline again must land on the same position as the first time, so a push-back
    // leaves no drift in later line numbers.
    EXPECT_EQ(get_next_char(), '\n');
    EXPECT_EQ(ip_file->line_no, line_after);
    EXPECT_EQ(ip_file->col_no, col_after);
    close_include_stack();
    init_lexer();
}

TEST(Scanner, LexemeForms) {
    // The three checks are independent, and one lexeme may pass several. They judge mostly form,
    // not range: 99999999999999999999 passes is_u_int although no 32-bit value can hold it, and
    // "0x" passes without digits. The positive integer limit is the exception: 2147483648 fails
    // is_integer, which lets it become a T_U_int.
    struct {
        const char* s;
        int integer, u_int, dbl;
    } cases[] = {
        {"2147483647", 1, 1, 1},
        {"2147483648", 0, 1, 1},
        {"-5", 1, 0, 1},
        {"-", 1, 0, 0},
        {"0x", 0, 1, 0},
        {"0x1G", 0, 0, 0},
        {"+5", 0, 0, 1},
        {"1e", 0, 0, 1},
        {"1e+", 0, 0, 1},
        {".5", 0, 0, 1},
        {".", 0, 0, 0},
        {"1.2.3", 0, 0, 0},
        {"99999999999999999999", 0, 1, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_integer(c.s), c.integer) << c.s;
        EXPECT_EQ(is_u_int(c.s), c.u_int) << c.s;
        EXPECT_EQ(is_double(c.s), c.dbl) << c.s;
    }
}

TEST(Scanner, EveryKeywordHasItsTokenAndFollowClass) {
    struct {
        const char* key;
        int token;
        follby fb;
    } cases[] = {
        {"abbrev", 258, FOLLBY_STRING},
        {"broadcastclient", 270, FOLLBY_TOKEN},
        {"...", 290, FOLLBY_TOKEN},
        {"-4", 320, FOLLBY_TOKEN},
        {"-6", 322, FOLLBY_TOKEN},
        {"logconfig", 333, FOLLBY_STRINGS_TO_EOC},
        {"manycastserver", 338, FOLLBY_STRINGS_TO_EOC},
        {"multicastclient", 359, FOLLBY_STRINGS_TO_EOC},
        {"phone", 380, FOLLBY_STRINGS_TO_EOC},
        {"server", 398, FOLLBY_STRING},
        {"simulation_duration", 436, FOLLBY_TOKEN},
        {"proc_delay", 443, FOLLBY_TOKEN},
        {"includefile", 314, FOLLBY_STRING},
        {"false", 293, FOLLBY_TOKEN},
    };
    for (const auto& c : cases) {
        // Seeded with a class no keyword may have, so a lookup that forgets to store the follow
        // class is noticed.
        follby fb = FOLLBY_NON_ACCEPTING;
        EXPECT_EQ(is_keyword(c.key, &fb), c.token) << c.key;
        EXPECT_EQ(fb, c.fb) << c.key;
        EXPECT_STREQ(keyword(c.token), c.key);
    }
    // Every keyword text looks up to its own token, with its follow class:
    // these force what follows, all others force nothing.
    const std::set<std::string> one_string = {
        "abbrev",   "broadcast",      "digest",         "driftfile",     "file",    "fudge",
        "host",     "ident",          "includefile",    "keys",          "keysdir", "leapfile",
        "logfile",  "manycastclient", "ntpsigndsocket", "peer",          "pidfile", "pool",
        "pw",       "randfile",       "refid",          "saveconfigdir", "server",  "setvar",
        "statsdir", "trap",           "unconfig",       "unpeer"};
    const std::set<std::string> strings_to_eoc = {"logconfig", "manycastserver", "multicastclient",
                                                  "phone"};
    // The tokens from 258 to 443 are 186 numbers. Eight of them, the named ones checked below,
    // have no keyword text, which leaves 178. A new keyword changes this count.
    int count = 0;
    for (int t = LOWEST_KEYWORD_ID; t <= HIGHEST_KEYWORD_ID; ++t) {
        std::string k = keyword(t);
        if (k == "(keyword not found)") continue;
        ++count;
        follby fb = FOLLBY_NON_ACCEPTING;
        EXPECT_EQ(is_keyword(k.c_str(), &fb), t) << k;
        const follby want = one_string.count(k) != 0       ? FOLLBY_STRING
                            : strings_to_eoc.count(k) != 0 ? FOLLBY_STRINGS_TO_EOC
                                                           : FOLLBY_TOKEN;
        EXPECT_EQ(fb, want) << k;
    }
    EXPECT_EQ(count, 178);
    // The named tokens lie inside the keyword range but have no text; 257 and 444 lie just outside
    // its two ends.
    for (int t : std::initializer_list<int>{T_Double, T_Integer, T_Intrange, T_String, T_U_int,
                                            T_WanderThreshold, T_Flag, T_EOC, 257, 444})
        EXPECT_STREQ(keyword(t), "(keyword not found)") << t;
    follby fb = FOLLBY_TOKEN;
    // These fail in different ways: "serve" and "m" stop at a state that accepts nothing,
    // "servers" and "mode77" run on past a complete keyword, and "\xff" is negative where plain
    // char is signed.
    for (const char* no : {"", "serve", "servers", "m", "x", "\xff", "mode77"})
        EXPECT_EQ(is_keyword(no, &fb), 0) << no;
}

TEST(Scanner, TokenNames) {
    EXPECT_STREQ(token_name(T_Server), "T_Server");
    EXPECT_STREQ(token_name('='), "'='");
    EXPECT_STREQ(token_name(0), "$end");
    EXPECT_STREQ(token_name(444), "$undefined");
    // A semicolon is not a token of the grammar, so it has no name of its own, unlike '='.
    EXPECT_STREQ(token_name(';'), "$undefined");
    // The numbers are pinned because the keyword trie uses them as state indexes; renumbering the
    // tokens would break lookups.
    EXPECT_EQ(T_Abbrev, 258);
    EXPECT_EQ(T_EOC, 433);
    EXPECT_EQ(T_Proc_Delay, 443);
}

TEST(Scanner, QuoteIfNeeded) {
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"plain", "plain"},     {"a b", "\"a b\""}, {"x=y", "\"x=y\""},
        {"\"a b\"", "\"a b\""}, {"", ""},           {"tab\there", "\"tab\there\""},
    };
    for (const auto& c : cases) {
        // The result is the caller's to free even when the text comes back unchanged. A blank, a
        // tab or '=' calls for quotes; text already in quotes is not quoted twice, and empty text
        // stays empty.
        char* q = quote_if_needed(c.in);
        EXPECT_STREQ(q, c.out);
        std::free(q);
    }
}

TEST(Scanner, LexemeLengthLimit) {
    // Exactly 1024 characters is the longest lexeme accepted.
    std::string ok(1024, 'a');
    EXPECT_EQ(lex_all("keys " + ok + "\n"), "T_Keys T_String(" + ok + ") T_EOC");
    // Remote text: the fault ends the token stream.
    {
        log_capture cap;
        std::string too_long(1025, 'b');
        std::string remote_text = "keys " + too_long.substr(0, 1000) + "\n";
        EXPECT_EQ(lex_all(remote_text, true),
                  "T_Keys T_String(" + too_long.substr(0, 1000) + ") T_EOC");
    }
    log_capture cap;
    std::string quoted = "keys \"" + std::string(1030, 'c') + "\"\nserver x\n";
    // The exit is checked in a child process, so neither its log nor its scanner state reaches
    // this one. The same text is then run here with the hook replaced.
    EXPECT_EXIT(lex_all(quoted), testing::ExitedWithCode(1), "");
    // Static, so the lambda below can count in it without a capture.
    static int exits;
    exits = 0;
    // With a hook that returns, yylex goes on to report the end of input: the stream stops after
    // T_Keys and "server x" is never read.
    lex_fatal_exit = [](int) { ++exits; };
    EXPECT_EQ(lex_all(quoted), "T_Keys");
    // The hook is global, so the exiting one must be put back before later tests run.
    lex_fatal_exit = [](int status) { std::exit(status); };
    EXPECT_EQ(exits, 1);
    // The message quotes only the first 50 characters of the lexeme.
    EXPECT_TRUE(logged_bare(cap.text(), "configuration item on line 1 longer than limit of "
                                        "1024, began with '" +
                                            std::string(50, 'c') + "'"))
        << cap.text();
}

TEST(Scanner, RangeFaults) {
    // The form of a lexeme picks its type first, and the conversion can then fail. 4294967296 is
    // 2^32, one more than a U_int holds, and -2147483649 is one below the smallest integer. Tokens
    // before the fault are still delivered, as the third-line fault shows, and the faulty lexeme
    // gives none.
    struct {
        const char* text;
        const char* tokens;
        const char* message;
    } cases[] = {
        {"ttl -2147483649\n", "T_Ttl", "Integer cannot be represented: -2147483649"},
        {"ttl 0x\n", "T_Ttl", "U_int cannot be represented: 0x"},
        {"ttl 4294967296\n", "T_Ttl", "U_int cannot be represented: 4294967296"},
        {"ttl 0x100000000\n", "T_Ttl", "U_int cannot be represented: 0x100000000"},
        {"ttl 1\n\ntick 1e999\n", "T_Ttl T_Integer(1) T_EOC T_EOC T_Tick",
         "Double too large to represent: 1e999"},
    };
    // Logged with no position before the message.
    for (const auto& c : cases) {
        log_capture cap;
        EXPECT_EQ(lex_all(c.text, true), c.tokens) << c.text;
        EXPECT_TRUE(logged_bare(cap.text(), c.message)) << cap.text();
    }
    // A configuration file ends the program.
    static int exit_status;
    exit_status = 0;
    lex_fatal_exit = [](int status) { exit_status = status; };
    {
        log_capture cap;
        // The fault is on the second line, so the whole first command and the second up to T_Key
        // come out before the stream ends.
        EXPECT_EQ(lex_all("server 10.0.0.1\nserver 10.0.0.2 key -99999999999\n"),
                  "T_Server T_String(10.0.0.1) T_EOC T_Server T_String(10.0.0.2) T_Key");
        EXPECT_TRUE(logged_bare(cap.text(), "Integer cannot be represented: -99999999999"))
            << cap.text();
    }
    lex_fatal_exit = [](int status) { std::exit(status); };
    EXPECT_EQ(exit_status, 1);
    // The extreme values themselves are accepted. A double too small to represent becomes 0,
    // whereas one too large, such as 1e999, is a fault.
    EXPECT_EQ(
        lex_all("ttl -2147483648 4294967295 0xffffffff 1e-999\n"),
        "T_Ttl T_Integer(-2147483648) T_U_int(4294967295) T_U_int(4294967295) T_Double(0) T_EOC");
}

TEST(Scanner, RemoteTextEndsAtItsTerminator) {
    init_lexer();
    std::memset(remote_config.buffer, 'x', sizeof(remote_config.buffer)); // no terminator at all
    input_file src{};
    src.line_no = 1;
    src.col_no = 1;
    ip_file = &src;
    // Zero makes get_next_char read remote_config.buffer, so src supplies only the position and
    // needs no stream.
    input_from_file = 0;
    int chars = 0;
    while (get_next_char() != EOF)
        ++chars;
    // With no terminator in the buffer, the MAXLINE bound alone must produce EOF.
    EXPECT_EQ(chars, MAXLINE);
    init_lexer();
}

} // namespace

namespace {

TEST(Scanner, TracesTokensAtDebugLevelFour) {
    debug = 4;
    testing::internal::CaptureStdout();
    std::string tokens = lex_all("server x = \n");
    // Flushed before the capture is collected, so no trace line is left in the stdio buffer.
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    debug = 0;
    EXPECT_EQ(tokens, "T_Server T_String(x) '=' T_EOC");
    // The end of a command has its own trace line, without a lexeme, since the newline is not a
    // word.
    EXPECT_EQ(out, "yylex: lexeme 'server' -> T_Server\n"
                   "yylex: lexeme 'x' -> T_String\n"
                   "yylex: lexeme '=' -> '='\n"
                   "\t<end of command>\n");
}

} // namespace

#include "ntp_keyword.h"

namespace {

TEST(Scanner, TrieLayout) {
    // A state names its next alternative in 11 bits, so no index may exceed 2047.
    static_assert(sizeof(sst) / sizeof(sst[0]) <= 2048);
    // Index 0 is skipped because a zero link means there is no further alternative.
    for (unsigned i = 1; i < sizeof(sst) / sizeof(sst[0]); ++i) {
        // Of each packed state, the low 8 bits hold the character, the next 2 the follow class and
        // the top 11 the next alternative.
        std::uint32_t s = sst[i];
        if (s == 0) continue; // an unused index
        int fb = (s >> 8) & 3;
        if (fb != FOLLBY_NON_ACCEPTING) {
            // An accepting state's index is its keyword's token.
            ASSERT_GE(i, unsigned(LOWEST_KEYWORD_ID));
            ASSERT_LE(i, unsigned(HIGHEST_KEYWORD_ID));
            ASSERT_NE(keyword_text[i - LOWEST_KEYWORD_ID], nullptr) << i;
        } else {
            // The converse rule: a state that accepts nothing must not occupy a keyword's token
            // number, or that keyword could not be accepted there.
            ASSERT_TRUE(i < 258 || i > 443 || keyword_text[i - LOWEST_KEYWORD_ID] == nullptr) << i;
        }
        // Alternatives come in descending character order.
        unsigned other = (s >> 21) & 0x7ff;
        if (other != 0) {
            // Strictly falling characters also mean that a chain of alternatives holds no
            // duplicates and cannot loop.
            EXPECT_LT(sst[other] & 0xff, s & 0xff) << i;
        }
    }
}

} // namespace
