// The simple line reader of the interactive query programs.
#pragma once

#include <cstddef>

// Keeps a copy of a non-null prompt (null keeps the earlier one); returns 1.
int ntp_readline_init(const char* prompt);
void ntp_readline_uninit();
// One line (newline kept; longer than 511 characters comes in pieces) as a
// new text the caller frees, its length in *count; null at end of input,
// after a newline on standard error, or when the reader is not initialised.
// A read interrupted by a signal gives an empty line.
char* ntp_readline(int* count);
