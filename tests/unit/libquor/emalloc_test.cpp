/*
 * Checks the allocation wrappers: zero-byte requests, growth with clearing, string copies, and the
 * exit with a log line when memory can't be had.
 */
#include "quor/emalloc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

TEST(Emalloc, ZeroBytesGivesAUsableBlock) {
    auto* p = static_cast<char*>(ereallocz(nullptr, 0, 0, false));
    ASSERT_NE(p, nullptr);
    p[0] = 'x';
    free(p);
    p = static_cast<char*>(emalloc(0));
    ASSERT_NE(p, nullptr);
    free(p);
}

TEST(Emalloc, ZeroFillOnlyTheGrownPart) {
    auto* p = static_cast<unsigned char*>(ereallocz(nullptr, 10, 0, true));
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(p[i], 0);
    memset(p, 0xAB, 10);
    // The third argument is the old size, and clearing starts there: octets 0 to 9 keep 0xAB and
    // 10 to 19 become 0.
    p = static_cast<unsigned char*>(ereallocz(p, 20, 10, true));
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(p[i], 0xAB) << i;
    for (int i = 10; i < 20; ++i)
        EXPECT_EQ(p[i], 0) << i;
    memset(p, 0xCD, 20);
    p = static_cast<unsigned char*>(ereallocz(p, 5, 20, true)); // shrinking clears nothing
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(p[i], 0xCD) << i;
    free(p);
}

TEST(Emalloc, StrdupCopiesTheTerminator) {
    char* s = estrdup_impl("abc");
    EXPECT_STREQ(s, "abc");
    free(s);
    s = estrdup("");
    EXPECT_STREQ(s, "");
    free(s);
}

TEST(EmallocDeathTest, FailureLogsAndExits) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's allocator aborts instead of returning null";
#endif
    // The child process must exit with status 1 after logging the size. The size is volatile so
    // that the compiler can't judge the huge request while building.
    EXPECT_EXIT(
        {
            volatile size_t huge = SIZE_MAX - 16;
            void* p = emalloc(huge);
            free(p);
        },
        ::testing::ExitedWithCode(1), "fatal out of memory \\([0-9]+ bytes\\)");
}

} // namespace
