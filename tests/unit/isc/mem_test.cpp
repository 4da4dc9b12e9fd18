/*
 * Checks that isc_mem_allocate takes blocks from the allocator set with isc_mem_setallocator,
 * returns to the library's own after null, and exits the process when memory runs out.
 */
#include <isc/mem.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

namespace {

int calls = 0;
// malloc(0) may return null, which would look like a failure, so zero is raised to one octet.
void* counting_allocator(std::size_t size) {
    ++calls;
    return std::malloc(size == 0 ? 1 : size);
}

TEST(IscMem, AllocatesThroughTheInstalledAllocator) {
    void* own = isc_mem_allocate(0); // a usable block even for 0 octets
    ASSERT_NE(own, nullptr);
    std::free(own);

    calls = 0;
    isc_mem_setallocator(counting_allocator);
    void* p = isc_mem_allocate(16);
    EXPECT_EQ(calls, 1);
    std::free(p);
    isc_mem_setallocator(nullptr); // the base library's own again
    p = isc_mem_allocate(16);
    EXPECT_EQ(calls, 1);
    std::free(p);
}

TEST(IscMemDeathTest, FailureBeforeAnAllocatorIsInstalledExits) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's allocator aborts instead of returning null";
#endif
    // `volatile` hides the impossible size from the compiler, which could otherwise warn or drop
    // the call.
    EXPECT_EXIT(
        {
            volatile std::size_t huge = SIZE_MAX - 16;
            std::free(isc_mem_allocate(huge));
        },
        ::testing::ExitedWithCode(1), "fatal out of memory \\([0-9]+ bytes\\)");
}

} // namespace
