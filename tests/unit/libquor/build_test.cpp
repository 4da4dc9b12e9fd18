#include <gtest/gtest.h>

// The test frame itself: the libraries link and GoogleTest runs.
TEST(Build, LinksAndRuns) {
    SUCCEED();
}
