// Parsing a generated configuration of 10,000 lines (servers,
// restrictions, keys, filegen), against a baseline that only reads the same
// file and splits it into words.
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ntp_config_tree.h"
#include "ntp_parser.h"
#include "ntp_scanner.h"
#include "quor/globals.h"
#include "quor/msyslog.h"

namespace {

constexpr int LINES = 10000;
constexpr int ROUNDS = 7;

// Cycles through five kinds of line by i % 5, so 10,000 lines hold exactly 2,000 server lines;
// main checks the parser against that count.
std::string generate() {
    std::string text;
    for (int i = 0; i < LINES; ++i) {
        // Splits i into two octets so that each address is valid and distinct: i = 9995 gives a =
        // 39 and b = 11, hence 10.39.11.1.
        int a = (i >> 8) & 255, b = i & 255;
        char line[160];
        switch (i % 5) {
        case 0:
            std::snprintf(line, sizeof(line),
                          "server 10.%d.%d.1 iburst minpoll 4 maxpoll 10 key %d\n", a, b,
                          i % 65000 + 1);
            break;
        case 1:
            std::snprintf(line, sizeof(line),
                          "restrict 10.%d.%d.0 mask 255.255.255.0 nomodify notrap nopeer noquery\n",
                          a, b);
            break;
        case 2:
            std::snprintf(line, sizeof(line), "trustedkey %d (%d ... %d)\n", i, i + 1, i + 9);
            break;
        case 3:
            std::snprintf(line, sizeof(line),
                          "filegen peerstats file peerstats%d type day enable\n", i);
            break;
        default:
            std::snprintf(line, sizeof(line), "keys /etc/quor/keys.%d # key file\n", i);
            break;
        }
        text += line;
    }
    return text;
}

// The baseline: read every byte and count words.
long read_words(const char* path) {
    FILE* f = std::fopen(path, "r");
    long words = 0;
    bool in_word = false;
    // c is an int so that EOF stays distinct from an octet of value 255.
    for (int c; (c = getc_unlocked(f)) != EOF;) {
        bool space = std::isspace(static_cast<unsigned char>(c));
        // A word counts at its first character, so a run of spaces or blank lines adds nothing.
        if (!space && !in_word) ++words;
        in_word = !space;
    }
    std::fclose(f);
    return words;
}

// yyparse takes no arguments: it reads through ip_file and leaves its result in cfgt, so the
// lexer, the tree and the file at level 0 must be set up before it runs. The servers are counted
// before free_config_tree releases their nodes.
long parse(const char* path) {
    init_lexer();
    init_syntax_tree(&cfgt);
    fp[0] = F_OPEN(path, "r");
    curr_include_level = 0;
    ip_file = fp[0];
    yyparse();
    long peers = 0;
    if (cfgt.peers != nullptr)
        for (peer_node* p = cfgt.peers->phead; p != nullptr; p = p->link)
            ++peers;
    // Closes level 0 and whatever include levels are still open above it. The loop leaves
    // curr_include_level at -1, which is why each call sets it to 0 again.
    for (; curr_include_level >= 0; --curr_include_level)
        FCLOSE(fp[curr_include_level]);
    free_config_tree(&cfgt);
    init_lexer();
    return peers;
}

// Returns the least wall-clock time of ROUNDS runs, which discards runs slowed by other work;
// *result keeps the value of the last run.
template <class Fn> double best_ms(Fn fn, long* result) {
    double best = 1e30;
    for (int r = 0; r < ROUNDS; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        *result = fn();
        auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    return best;
}

} // namespace

int main() {
    // A writable array, since mkstemp puts the chosen name in place of the X characters.
    char path[] = "/tmp/bench_config_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return 1;
    std::string text = generate();
    FILE* f = fdopen(fd, "w");
    std::fwrite(text.data(), 1, text.size(), f);
    // Flushes the text and closes fd with it; both timed functions then open the file by its path.
    std::fclose(f);

    long words = 0, peers = 0;
    double base = best_ms([&] { return read_words(path); }, &words);
    double parsed = best_ms([&] { return parse(path); }, &peers);
    std::remove(path);
    std::printf("config parse of %d lines: %.2f ms (%ld servers); baseline read+split: %.2f ms "
                "(%ld words); ratio %.1f\n",
                LINES, parsed, peers, base, words, parsed / base);
    // Fails unless every fifth line came back as a server, so LINES has to stay a multiple of 5.
    return peers == LINES / 5 ? 0 : 1;
}
