// Kiss-o'-Death database files of any content: loading must not crash,
// overrun or stall, and every entry it keeps must fit its record.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kod_db.h"
#include "memfd_input.h"
#include "quor/globals.h"
#include "quor/msyslog.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const memfd_input file(data, size);
    if (!file.ok()) return 0;
    kod_init_kod_db(file.path(), true); // read only: nothing is written
    for (const kod_entry& e : kod_db) {
        if (std::strlen(e.hostname) > KOD_HOST_MAX || std::strlen(e.type) > KOD_CODE_MAX ||
            e.hostname[0] == '\0' || e.type[0] == '\0')
            std::abort();
        if (search_entry(e.hostname, nullptr) < 1) std::abort();
    }
    add_entry("192.0.2.1", "DENY");
    if (search_entry("192.0.2.1", nullptr) < 1) std::abort();
    init_kod_db();
    return 0;
}
