// The quorkeys program.
#include "quor/globals.h"
#include "quorkeys_main.h"

// Hands the command line to quorkeys_main and returns its result as the exit status.
const char* progname = "quorkeys";
int debug;
unsigned long current_time;
const char* Version = "quorkeys " QUOR_VERSION " " __DATE__ " " __TIME__ " (1)";

int main(int argc, char** argv) {
    return quorkeys::quorkeys_main(argc, argv);
}
