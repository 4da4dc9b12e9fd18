// The globals every program defines, for the benchmark programs that link
// the libraries: each is named for itself (QUOR_BENCH_PROGRAM, set by the
// build).
#include "quor/globals.h"

const char* progname = QUOR_BENCH_PROGRAM;
int debug = 0;
unsigned long current_time = 0;
const char* Version = QUOR_BENCH_PROGRAM;
