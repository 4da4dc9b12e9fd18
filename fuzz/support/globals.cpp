// The globals every program defines, for the fuzz targets: each target is
// named for itself (QUOR_FUZZ_TARGET, set by the build).
#include "quor/globals.h"

const char* progname = QUOR_FUZZ_TARGET;
int debug = 0;
unsigned long current_time = 0;
const char* Version = QUOR_FUZZ_TARGET " " QUOR_VERSION;
