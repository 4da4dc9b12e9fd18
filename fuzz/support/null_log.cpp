// Linked into every fuzz target: the daemon's logging goes to a null sink,
// so that an input that would log a line costs no formatting and no write,
// and a target runs thousands of inputs a second.
#include <cstddef>

#include "quor/msyslog.h"

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    set_log_null_sink(true);
    return 0;
}
