// The quord program.
#include "quor/globals.h"
#include "quord.h"

// Defines the program's basic globals and hands the command line straight to quordmain.
const char* progname = "quord";
int debug;
unsigned long current_time;
const char* Version = "quord " QUOR_VERSION " " __DATE__ " " __TIME__ " (1)";

int main(int argc, char** argv) {
    return quordmain(argc, argv);
}
