// The option scanner of the plain-option tools; see include/quor/ntp_getopt.h.
#include "quor/ntp_getopt.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// It points into argv itself, so the value lasts as long as argv does and is not copied.
char* ntp_optarg = nullptr;
int ntp_optind = 1;

namespace {
// Position of the next letter inside argv[ntp_optind]; 0 between words.
int letter_pos = 0;

// Both variables move together, because letter_pos is an offset into the word that ntp_optind
// names.
void next_word() {
    ++ntp_optind;
    letter_pos = 0;
}

void complain(const char* prog, const char* what, char letter) {
    std::fprintf(stderr, "%s%s%c\n", prog != nullptr ? prog : "", what, letter);
}
} // namespace

// A second argv needs this first, since a scan stopped inside a word leaves letter_pos nonzero.
void init_ntp_getopt() {
    ntp_optarg = nullptr;
    ntp_optind = 1;
    letter_pos = 0;
}

int ntp_getopt(int argc, char* const* argv, const char* optstring) {
    ntp_optarg = nullptr;
    if (letter_pos == 0) {
        if (ntp_optind >= argc || argv[ntp_optind] == nullptr) return -1;
        const char* word = argv[ntp_optind];
        // A plain word or a lone "-" ends the options and stays unconsumed, while "--" is stepped
        // over.
        if (word[0] != '-' || word[1] == '\0') return -1;
        if (std::strcmp(word, "--") == 0) {
            ++ntp_optind;
            return -1;
        }
        letter_pos = 1;
    }
    char* word = argv[ntp_optind];
    // For "-vf", the first call reads pos 1 and leaves letter_pos at 2 for the next call.
    const int pos = letter_pos++;
    const char letter = word[pos];
    const bool word_done = word[letter_pos] == '\0';
    // A colon is a marker in optstring, so it must not match as a letter.
    const char* spec = letter != ':' ? std::strchr(optstring, letter) : nullptr;

    if (spec == nullptr) {
        complain(argv[0], ": unknown option -", letter);
        if (word_done) next_word();
        return '?';
    }
    if (spec[1] != ':') {
        if (word_done) next_word();
        return letter;
    }
    // The value: the rest of this word, else the whole next word.
    next_word();
    // Here word is still the old word: "-fabc" with pos 1 yields "abc".
    if (!word_done) {
        ntp_optarg = word + pos + 1;
        return letter;
    }
    if (ntp_optind >= argc || argv[ntp_optind] == nullptr) {
        complain(argv[0], ": option requires argument -", letter);
        return '?';
    }
    ntp_optarg = argv[ntp_optind++];
    return letter;
}

int ntp_optatoi(const char* text) {
    const long v = std::strtol(text, nullptr, 10);
    // Out-of-range numbers clamp to the int limits, and text without digits gives 0.
    return v > INT_MAX ? INT_MAX : (v < INT_MIN ? INT_MIN : int(v));
}
