// Feeds arbitrary text to the configuration scanner and parser. The first
// byte picks the source: even = configuration file, odd = remote text of a
// configure request. The first include file reads the input again; the
// ones after it hold one more include each, so nesting up to the depth
// limit is exercised without touching real files, at a bounded cost.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "ntp_config_tree.h"
#include "ntp_parser.h"
#include "ntp_scanner.h"
#include "quor/globals.h"
#include "quor/msyslog.h"

namespace {

// A longer text reaches no code a shorter one does not, but every octet
// costs: so each input is cut to this many before it is parsed.
constexpr std::size_t kMaxText = 256;
constexpr int kIncludes = 5; // as many as the stack holds: the limit still refuses a sixth
char kNested[] = "includefile nested\n";

const std::uint8_t* g_data;
std::size_t g_size;
int g_includes_left;

// A stream over the input in memory: no file is made for each input.
FILE* open_input() {
    if (g_size == 0) return std::fopen("/dev/null", "r");
    return fmemopen(const_cast<std::uint8_t*>(g_data), g_size, "r");
}

input_file* open_include(const char* name) {
    if (g_includes_left <= 0) return nullptr;
    const bool first = g_includes_left == kIncludes;
    --g_includes_left;
    FILE* f = first ? open_input() : fmemopen(kNested, sizeof kNested - 1, "r");
    return f != nullptr ? F_STREAM(name, f) : nullptr;
}

void no_exit(int) {}

void parse_as_file() {
    FILE* main_file = open_input();
    fp[0] = main_file != nullptr ? F_STREAM("fuzz.conf", main_file) : nullptr;
    if (fp[0] == nullptr) return;
    curr_include_level = 0;
    ip_file = fp[0];
    yyparse();
    for (; curr_include_level >= 0; --curr_include_level) {
        FCLOSE(fp[curr_include_level]);
        fp[curr_include_level] = nullptr;
    }
}

void parse_as_remote() {
    // As the control server fills the buffer: cut to fit, a newline added.
    std::size_t n = g_size < MAXLINE - 2 ? g_size : MAXLINE - 2;
    std::memcpy(remote_config.buffer, g_data, n);
    if (n > 0 && remote_config.buffer[n - 1] != '\n') remote_config.buffer[n++] = '\n';
    remote_config.buffer[n] = '\0';
    input_file remote{};
    remote.fname = "remote config from 127.0.0.1";
    remote.line_no = 1;
    remote.col_no = 1;
    ip_file = &remote;
    input_from_file = 0;
    yyparse();
    ip_file = nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    lex_fatal_exit = no_exit;
    lex_open_include = open_include;
    bool remote = (data[0] & 1) != 0;
    g_data = data + 1;
    g_size = size - 1 < kMaxText ? size - 1 : kMaxText;
    g_includes_left = kIncludes;
    init_lexer();
    init_syntax_tree(&cfgt);
    if (remote)
        parse_as_remote();
    else
        parse_as_file();
    free_config_tree(&cfgt);
    init_lexer();
    return 0;
}
