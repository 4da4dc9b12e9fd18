// Option library glue; see include/quor/opts_glue.h.
#include "quor/opts_glue.h"

#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quor/globals.h"

namespace {

// The running program's absolute path, from the kernel; empty when it
// cannot be had (no /proc) or does not fit.
const char* own_path() {
    static char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "";
    path[n] = '\0';
    return path;
}

const char* base_name(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// The record's name fields are const for everyone but the library, which
// fills them on its first call by reading every $PATH directory in search
// of the program. Filled here first, the search never runs.
void set_name_field(char const* const* field, const char* value) {
    std::memcpy(const_cast<char const**>(field), &value, sizeof value);
}

void name_the_program(tOptions* opts, int argc, char** argv) {
    if (opts->pzProgName != nullptr) return;
    const char* exe = own_path();
    const char* invoked = argc > 0 && argv[0] != nullptr && argv[0][0] != '\0' ? argv[0] : exe;
    set_name_field(&opts->pzProgName, base_name(invoked));
    // A path as invoked names the program in messages as before; a bare
    // name (found through $PATH by the shell) becomes the kernel's path.
    const bool has_path = std::strchr(invoked, '/') != nullptr;
    set_name_field(&opts->pzProgPath, has_path || exe[0] == '\0' ? invoked : exe);
}

} // namespace

extern "C" int ntpOptionProcess(tOptions* opts, int argc, char** argv) {
    name_the_program(opts, argc, argv);
    return optionProcess(opts, argc, argv);
}

extern "C" void ntpOptionPrintVersion(tOptions* opts, tOptDesc* desc) {
    (void)opts;
    (void)desc;
    std::printf("%s\n", Version);
    std::fflush(stdout);
    std::exit(0);
}
