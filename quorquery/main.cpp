// The quorquery program.
#include "quor/globals.h"
#include "quorquery.h"

// Defines the globals the program shares and hands the command line to quorquery_main.
const char* progname = "quorquery";
int debug;
unsigned long current_time;
const char* Version = "quorquery " QUOR_VERSION " " __DATE__ " " __TIME__ " (1)";

int main(int argc, char** argv) {
    return quorquery::quorquery_main(argc, argv);
}
