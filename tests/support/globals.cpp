// The globals each program defines, for the test executables.
#include "quor/globals.h"

const char* progname = "quor-test";
int debug = 0;
unsigned long current_time = 0;
const char* Version = "quor-test " QUOR_VERSION;
