// The quorctl program.
#include "quor/globals.h"
#include "quorctl.h"

// Defines the program's global variables and hands the command line to quorctlmain.
const char* progname = "quorctl";
int debug;
unsigned long current_time;
const char* Version = "quorctl " QUOR_VERSION " " __DATE__ " " __TIME__ " (1)";

int main(int argc, char** argv) {
    return quorctl::quorctlmain(argc, argv);
}
