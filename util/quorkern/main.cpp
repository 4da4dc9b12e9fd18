// The quorkern program.
#include "quor/globals.h"
#include "quorkern.h"

// Defines the program's globals and runs quorkernmain on the real kernel calls, returning its exit
// status.
const char* progname = "quorkern";
int debug;
unsigned long current_time;
const char* Version = "quorkern " QUOR_VERSION " " __DATE__ " " __TIME__ " (1)";

int main(int argc, char** argv) {
    return quorkern::quorkernmain(argc, argv, quorkern::system_kernel_calls());
}
