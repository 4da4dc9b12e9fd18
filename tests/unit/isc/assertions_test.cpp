/*
 * Checks the isc support code through what it prints and returns: assertion and error reports,
 * message lookup, error texts and back-trace calls. Calls that must end the process run inside
 * EXPECT_DEATH, where a child process dies and its standard error is matched against a pattern.
 * The assertion and error callbacks are process-wide, so a test that replaces one ends by passing
 * null to bring the default back; otherwise later tests would meet the wrong report.
 */
#include "isc/assertions.h"

#include <gtest/gtest.h>

#include <string>

#include "isc/backtrace.h"
#include "isc/error.h"
#include "isc/msgcat.h"
#include "isc/strerror.h"

namespace {

TEST(Assertions, TypeToText) {
    struct Row {
        int type;
        const char* text;
    };
    constexpr Row rows[] = {
        {0, "REQUIRE"}, {1, "ENSURE"}, {2, "INSIST"}, {3, "INVARIANT"}, {4, nullptr}, {-1, nullptr},
    };
    // A null text marks a value outside the four kinds: 4 and -1 must give null, not a stray
    // string.
    for (const auto& r : rows) {
        const char* got = isc_assertion_typetotext(static_cast<isc_assertiontype_t>(r.type));
        if (r.text == nullptr)
            EXPECT_EQ(got, nullptr) << r.type;
        else
            EXPECT_STREQ(got, r.text) << r.type;
    }
}

// The default report is one line: file:line: KIND(cond) failed. -- and no
// back-trace lines after it.
TEST(AssertionsDeathTest, DefaultReportLine) {
    int fd = 3;
    // Anchored at both ends, so output before or after the line fails the match. The report quotes
    // the condition as written, cast included, not its value 3 < 0.
    EXPECT_DEATH(REQUIRE((int)fd < 0),
                 "^[^\n]*assertions_test.cpp:[0-9]+: REQUIRE\\(\\(int\\)fd < 0\\) failed\\.\n$");
    EXPECT_DEATH(INSIST(fd == 0), "INSIST\\(fd == 0\\) failed\\.");
    EXPECT_DEATH(ENSURE(fd == 0), "ENSURE\\(fd == 0\\) failed\\.");
    EXPECT_DEATH(INVARIANT(fd == 0), "INVARIANT\\(fd == 0\\) failed\\.");
}

TEST(Assertions, TrueConditionsPass) {
    REQUIRE(1 + 1 == 2);
    ENSURE(true);
    INSIST(true);
    INVARIANT(true);
    RUNTIME_CHECK(true);
}

// Prints line > 0 as 1, so the expected text survives edits that move lines. It returns normally,
// so the death the test expects has to come from the assertion code after the callback.
void replacement_cb(const char* file, int line, isc_assertiontype_t type, const char* cond) {
    fprintf(stderr, "custom %s %s %d %s\n", file != nullptr ? "file" : "none",
            isc_assertion_typetotext(type), line > 0, cond);
}

TEST(AssertionsDeathTest, CallbackReplacedAndRestored) {
    isc_assertion_setcallback(replacement_cb);
    EXPECT_DEATH(REQUIRE(false), "custom file REQUIRE 1 false");
    isc_assertion_setcallback(nullptr);
    EXPECT_DEATH(REQUIRE(false), "REQUIRE\\(false\\) failed\\.");
}

void recording_unexpected(const char* file, int line, const char* format, va_list args) {
    char text[128];
    vsnprintf(text, sizeof text, format, args);
    fprintf(stderr, "unexpected[%s] %d %s\n", file, line, text);
}

TEST(Errors, UnexpectedReturnsToTheCaller) {
    testing::internal::CaptureStderr();
    // Runs in the test process itself: the call must return for the capture to be read.
    isc_error_unexpected("f.c", 12, "socket %d: %s", 7, "bad");
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "f.c:12: socket 7: bad\n");

    isc_error_setunexpected(recording_unexpected);
    testing::internal::CaptureStderr();
    isc_error_unexpected("g.c", 3, "x=%d", 5);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "unexpected[g.c] 3 x=5\n");
    isc_error_setunexpected(nullptr);
}

TEST(ErrorsDeathTest, FatalAndRuntimeCheckAbort) {
    EXPECT_DEATH(isc_error_fatal("f.c", 9, "gone %s", "away"),
                 "^f\\.c:9: fatal error: gone away\n$");
    EXPECT_DEATH(isc_error_runtimecheck("r.c", 4, "x > 0"),
                 "^r\\.c:4: fatal error: RUNTIME_CHECK\\(x > 0\\) failed\n$");
    int x = 0;
    EXPECT_DEATH(RUNTIME_CHECK(x > 0), "RUNTIME_CHECK\\(x > 0\\) failed");
}

TEST(MsgCat, DefaultTextWithOrWithoutCatalogue) {
    EXPECT_STREQ(isc_msgcat_get(nullptr, 1, 101, "failed"), "failed");
    isc_msgcat_t* cat = nullptr;
    isc_msgcat_open("libisc.cat", &cat);
    // ASSERT rather than EXPECT, since the next check reads through cat.
    ASSERT_NE(cat, nullptr);
    EXPECT_EQ(cat->magic, 0x4d436174U);
    EXPECT_STREQ(isc_msgcat_get(cat, 7, 501, "making interface scan socket: %s"),
                 "making interface scan socket: %s");
    isc_msgcat_close(&cat);
    EXPECT_EQ(cat, nullptr);
    isc_msgcat_close(&cat); // a null handle is fine

    isc_lib_initmsgcat();
    isc_msgcat_t* first = isc_msgcat;
    isc_lib_initmsgcat();
    EXPECT_EQ(isc_msgcat, first);
}

// Each call breaks one precondition and keeps the other two, so the pattern shows which check
// fired.
TEST(MsgCatDeathTest, ZeroSetOrMessage) {
    EXPECT_DEATH(isc_msgcat_get(nullptr, 0, 1, "x"), "REQUIRE\\(set > 0\\)");
    EXPECT_DEATH(isc_msgcat_get(nullptr, 1, 0, "x"), "REQUIRE\\(message > 0\\)");
    EXPECT_DEATH(isc_msgcat_get(nullptr, 1, 1, nullptr), "REQUIRE\\(default_text != 0\\)");
}

TEST(StrError, BoundedAndUnknown) {
    char buf[64];
    isc__strerror(ENOENT, buf, sizeof buf);
    EXPECT_STREQ(buf, "No such file or directory");

    // Ten octets hold nine characters and the terminator, hence "No such f". The x filling leaves
    // no zero octet that could hide a missing terminator.
    char small[10];
    memset(small, 'x', sizeof small);
    isc__strerror(ENOENT, small, sizeof small);
    EXPECT_STREQ(small, "No such f");

    isc__strerror(98765, buf, sizeof buf);
    EXPECT_STREQ(buf, "Unknown error: 98765");
    EXPECT_EQ(isc_strerror_lock, 0);
}

TEST(Backtrace, NotAvailable) {
    void* frames[4];
    int n = 0;
    EXPECT_EQ(isc_backtrace_gettrace(frames, 4, &n), 27U);
    EXPECT_EQ(isc_backtrace_gettrace(nullptr, 4, &n), 25U);
    EXPECT_EQ(isc_backtrace_gettrace(frames, 4, nullptr), 25U);

    const void* addr = nullptr;
    const char* sym = nullptr;
    EXPECT_EQ(isc_backtrace_getsymbolfromindex(0, &addr, &sym), 41U);

    unsigned long off = 0;
    // sym must still be null here: had the call above filled it, the result would be 25, as for
    // set below, not 23.
    EXPECT_EQ(isc_backtrace_getsymbol(frames, &sym, &off), 23U);
    EXPECT_EQ(isc_backtrace_getsymbol(frames, nullptr, &off), 25U);
    EXPECT_EQ(isc_backtrace_getsymbol(frames, &sym, nullptr), 25U);
    const char* set = "x";
    EXPECT_EQ(isc_backtrace_getsymbol(frames, &set, &off), 25U);
}

TEST(BacktraceDeathTest, OutParametersMustBeEmpty) {
    // Its own address serves as a non-null value, so just the *addrp half of the condition fails.
    // Here a filled out parameter aborts, where isc_backtrace_getsymbol returns 25.
    const void* addr = &addr;
    const char* sym = nullptr;
    EXPECT_DEATH(isc_backtrace_getsymbolfromindex(0, &addr, &sym),
                 "REQUIRE\\(addrp != 0 && \\*addrp == 0\\)");
}

} // namespace
