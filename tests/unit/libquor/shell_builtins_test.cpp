/*
 * Runs the debug command against a memory stream and compares its replies, then converts delays
 * from milliseconds and back. The debug level is a global, so its test restores it.
 */
#include <quor/globals.h>
#include <quor/shell_builtins.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string run_debug(const char* word) {
    char* text = nullptr;
    std::size_t len = 0;
    FILE* fp = open_memstream(&text, &len);
    debug_command(word, fp);
    // Closing the stream makes text and len final, so it must come before they are read; the
    // caller then frees the buffer.
    std::fclose(fp);
    std::string out(text, len);
    std::free(text);
    return out;
}

TEST(DebugCommand, ShowsChangesAndRefuses) {
    const int saved = debug;
    debug = 2;
    EXPECT_EQ(run_debug(nullptr), "debug level is 2\n");
    EXPECT_EQ(run_debug("more"), "debug level set to 3\n");
    EXPECT_EQ(run_debug("less"), "debug level set to 2\n");
    EXPECT_EQ(run_debug("loud"), "What?\n");
    EXPECT_EQ(debug, 2);
    EXPECT_EQ(run_debug("no"), "debug level set to 0\n");
    debug = saved;
}

TEST(DelayMs, RoundTripsWholeMillisecondsBothSigns) {
    for (long ms : {0L, 1L, 20L, 999L, 1000L, 12345L}) {
        EXPECT_EQ(delay_ms(delay_from_ms(ms)), static_cast<unsigned long>(ms)) << ms;
        lfp neg = delay_from_ms(-ms);
        // Negating the negative delay must give back the positive count exactly.
        lfp_neg(neg);
        EXPECT_EQ(delay_ms(neg), static_cast<unsigned long>(ms)) << -ms;
    }
}

} // namespace
