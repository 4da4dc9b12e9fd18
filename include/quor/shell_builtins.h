// Built-in commands the interactive query programs share word for word:
// they change the program's own settings and send nothing.
#pragma once

#include <cstddef>
#include <cstdio>

#include <quor/fixed_point.h>

// "debug [no|more|less]": shows the debug level, or changes it and shows
// the new one; any other word is answered "What?".
void debug_command(const char* word, FILE* fp);

// "keytype [type]": shows the request key type and its digest length, or
// sets both from a digest name the library knows.
void keytype_command(const char* word, FILE* fp, int* keytype, std::size_t* hashlen);

// The authentication delay of "delay [ms]": milliseconds, negative ones
// too, as a time-stamp offset, and back.
lfp delay_from_ms(long ms);
unsigned long delay_ms(const lfp& delay);
