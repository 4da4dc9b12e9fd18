// The small command-line option scanner of the tools that take a plain
// option string (letters, a ':' after each letter that takes a value).
#pragma once

extern char* ntp_optarg; // the value of the option just returned, or null
extern int ntp_optind;   // index of the next word of the argument vector

// The next option letter. '?' for a letter not in optstring, or one whose
// value is missing, after "<argv[0]>: unknown option -<c>" or
// "<argv[0]>: option requires argument -<c>" on standard error. -1 at the
// first operand, at a lone "-", or after "--" (which is consumed). A value
// is the rest of the same word, else the next word.
int ntp_getopt(int argc, char* const* argv, const char* optstring);

// Back to the first word, to scan another argument vector.
void init_ntp_getopt();

// An option's number as atoi reads it (leading blanks, a sign, digits; 0
// without digits), but clamped to the range of int where atoi's result
// would be undefined.
int ntp_optatoi(const char* text);
