// What the quorquery fuzz targets share: a stream to /dev/null for the
// output of the code under test.
#pragma once

#include <cstdio>

namespace quorquery_fuzz {

inline FILE* null_sink() {
    static FILE* f = std::fopen("/dev/null", "w");
    return f;
}

} // namespace quorquery_fuzz
