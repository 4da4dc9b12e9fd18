// Glue between the programs and the option library (AutoOpts libopts).
// A program's options are written as an option definition file and turned
// into <name>-opts.c/.h by autogen at build time (quor_autogen_options in
// cmake/QuorHelpers.cmake).
#pragma once

#include <autoopts/options.h>

extern "C" {

// optionProcess on the program's option record; the index of the first
// operand.
int ntpOptionProcess(tOptions* opts, int argc, char** argv);

// Handler of each program's "version" option (call-proc in the definition):
// prints Version and a newline to standard output and exits with status 0.
// The option's argument is ignored.
void ntpOptionPrintVersion(tOptions* opts, tOptDesc* desc);

} // extern "C"
