// The quorset program.
#include "quor/globals.h"
#include "quorset.h"

// Defines the process-wide globals, then returns quorsetmain's result as the exit status.
const char* progname = "quorset";
int debug;
unsigned long current_time;
const char* Version = "quorset " QUOR_VERSION " " __DATE__ " " __TIME__ " (1)";

int main(int argc, char** argv) {
    return quorset::quorsetmain(argc, argv);
}
