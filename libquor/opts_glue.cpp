// Option library glue; see include/quor/opts_glue.h.
#include "quor/opts_glue.h"

#include <cstdio>
#include <cstdlib>

#include "quor/globals.h"

extern "C" int ntpOptionProcess(tOptions* opts, int argc, char** argv) {
    return optionProcess(opts, argc, argv);
}

extern "C" void ntpOptionPrintVersion(tOptions* opts, tOptDesc* desc) {
    (void)opts;
    (void)desc;
    std::printf("%s\n", Version);
    std::fflush(stdout);
    std::exit(0);
}
