// The start-up state other daemon units read; see quord.h.
#include "quord.h"

int saved_argc;
char** saved_argv;
startup_state quord_startup;

void init_quord_state() {
    quord_startup = startup_state{};
    reset_signal_record();
}
