// The quorslew program.
#include "quor/globals.h"
#include "quorslew.h"

// Defines the program-wide globals, then runs quorslewmain with the kernel layout that
// getoffsets() returns.
const char* progname = "quorslew";
int debug;
unsigned long current_time;
const char* Version = "quorslew " QUOR_VERSION " " __DATE__ " " __TIME__ " (1)";

int main(int argc, char** argv) {
    return quorslew::quorslewmain(argc, argv, quorslew::getoffsets());
}
