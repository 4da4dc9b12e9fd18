// Stands in for transmission and poll control until they exist: nothing
// is polled, so a new poll interval has nothing to change.
#include "placeholders.h"

void poll_update(peer * /*p*/, uint8_t /*mpoll*/) {}
