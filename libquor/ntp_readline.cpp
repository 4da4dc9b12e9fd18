// Line reader; see include/quor/ntp_readline.h.
#include "quor/ntp_readline.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quor/emalloc.h"

namespace {
char* lineedit_prompt = nullptr;
bool lineedit_initialized = false;
constexpr int kLineSize = 512;
} // namespace

int ntp_readline_init(const char* prompt) {
    // A null prompt keeps the one set earlier.
    if (prompt != nullptr) {
        std::free(lineedit_prompt);
        lineedit_prompt = estrdup_impl(prompt);
    }
    lineedit_initialized = true;
    return 1;
}

void ntp_readline_uninit() {
    std::free(lineedit_prompt);
    lineedit_prompt = nullptr;
    lineedit_initialized = false;
}

char* ntp_readline(int* count) {
    // This return leaves *count untouched, unlike those below.
    if (!lineedit_initialized) return nullptr;
    *count = 0;
    if (lineedit_prompt != nullptr) {
        std::fputs(lineedit_prompt, stderr);
        std::fflush(stderr);
    }
    // A longer line comes back in pieces of up to 511 characters: 600 characters and a newline
    // arrive as 511, then 90.
    char line[kLineSize];
    // Cleared so that an EINTR left by an earlier call is not taken for an interrupted read.
    errno = 0;
    if (std::fgets(line, sizeof line, stdin) != nullptr && line[0] != '\0') {
        *count = int(std::strlen(line));
        return estrdup_impl(line);
    }
    // A signal (SIGINT at the prompt) interrupts the read, not the input.
    if (std::ferror(stdin) && errno == EINTR) {
        std::clearerr(stdin);
        // An empty string with a count of 0 means try again, while null means the end of input.
        // Either string is a heap copy that the caller must release.
        return estrdup_impl("");
    }
    std::fputs("\n", stderr);
    return nullptr;
}
