// The support library over the base library alone (see CMakeLists.txt):
// only what every program supplies is defined here.
#include "quor/globals.h"

const char* progname = "layering_quor";
int debug = 0;
unsigned long current_time = 0;
const char* Version = "layering_quor";

// The blocking worker's hooks, which each program that runs a worker defines.
void intres_timeout_req(unsigned int /*seconds*/) {}
void kill_asyncio(int /*first_fd*/) {}

int main() {
    return 0;
}
