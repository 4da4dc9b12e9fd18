// Whether this test runs inside the sandbox (tools/sandbox sets
// QUOR_SANDBOXED=1): the tests that make interfaces, bind mounts or set the
// clock run only there and skip elsewhere.
#pragma once

#include <cstdlib>
#include <cstring>

inline bool in_sandbox() {
    const char* flag = std::getenv("QUOR_SANDBOXED");
    return flag != nullptr && std::strcmp(flag, "1") == 0;
}
