// The quorlite program.
#include "quor/globals.h"
#include "quorlite_main.h"

// Supplies the globals the rest of the program links against and passes the command line and
// version text to quorlite_main.
const char* progname = "quorlite";
int debug;
unsigned long current_time;
const char* Version = "quorlite " QUOR_VERSION " " __DATE__ " " __TIME__ " (1)";

int main(int argc, char** argv) {
    return quorlite_main(argc, argv, Version);
}
