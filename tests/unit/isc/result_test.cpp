/*
 * Checks how result codes map to texts and how a further table of texts is added. The base table
 * is tested from three sides: chosen constants against their texts, a sweep that accepts no
 * fallback text, and the whole list by position. Another test registers two texts under a higher
 * block of codes and reads them back through the same lookup. That table belongs to the process
 * and nothing here takes it out again, so another test that registers texts should pick a
 * different block.
 */
#include "isc/result.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>

namespace {

// Pins named constants to their texts, so a constant whose number moves away from its text is
// caught here even if the texts stay in order.
TEST(Result, TextsOfTheBaseTable) {
    struct Row {
        isc_result_t code;
        const char* text;
    };
    // The last three rows expect the fallback text: 62 is the first code after the 62 base texts,
    // 65536 starts a block for which no texts are registered here, and 0xffffffff is the largest
    // 32-bit code.
    constexpr Row rows[] = {
        {ISC_R_SUCCESS, "success"},
        {ISC_R_NOMEMORY, "out of memory"},
        {ISC_R_EOF, "end of file"},
        {ISC_R_NOSPACE, "ran out of space"},
        {ISC_R_NOTFOUND, "not found"},
        {ISC_R_FAILURE, "failure"},
        {ISC_R_IOERROR, "I/O error"},
        {ISC_R_NOTIMPLEMENTED, "not implemented"},
        {ISC_R_NOMORE, "no more"},
        {ISC_R_INVALIDFILE, "invalid file"},
        {ISC_R_UNEXPECTED, "unexpected error"},
        {ISC_R_IGNORE, "ignore"},
        {ISC_R_MASKNONCONTIG, "address mask not contiguous"},
        {ISC_R_FILENOTFOUND, "file not found"},
        {ISC_R_FILEEXISTS, "file already exists"},
        {ISC_R_RANGE, "out of range"},
        {ISC_R_MULTICAST, "invalid use of multicast address"},
        {ISC_R_TOOMANYOPENFILES, "too many open files"},
        {ISC_R_CONNECTIONRESET, "connection reset"},
        {ISC_R_DISABLED, "disabled"},
        {ISC_R_MAXSIZE, "max size"},
        {ISC_R_BADBASE32, "bad base32 encoding"},
        {ISC_R_UNSET, "unset"},
        {62, "(result code text not available)"},
        {65536, "(result code text not available)"},
        {0xffffffffU, "(result code text not available)"},
    };
    for (const Row& r : rows) {
        EXPECT_STREQ(isc_result_totext(r.code), r.text) << r.code;
    }
}

// Every code of the base table has a text of its own.
TEST(Result, NoBaseCodeLacksText) {
    // The bound is the constant itself, so a code added before ISC_R_NRESULTS is covered without
    // editing this test. The length check catches an empty text, which the comparison with the
    // fallback would let through.
    for (isc_result_t code = 0; code < ISC_R_NRESULTS; code++) {
        EXPECT_STRNE(isc_result_totext(code), "(result code text not available)") << code;
        EXPECT_GT(strlen(isc_result_totext(code)), 0u) << code;
    }
}

// Every text of the base table, in code order.
TEST(Result, EveryBaseTextInCodeOrder) {
    // The index is the code: "end of file" stands at 14 and "unset" at 61. A text put in or taken
    // out in the middle shifts every later one and fails at the first code that moved.
    const char* const texts[] = {
        "success",
        "out of memory",
        "timed out",
        "no available threads",
        "address not available",
        "address in use",
        "permission denied",
        "no pending connections",
        "network unreachable",
        "host unreachable",
        "network down",
        "host down",
        "connection refused",
        "not enough free resources",
        "end of file",
        "socket already bound",
        "reload",
        "lock busy",
        "already exists",
        "ran out of space",
        "operation canceled",
        "socket is not bound",
        "shutting down",
        "not found",
        "unexpected end of input",
        "failure",
        "I/O error",
        "not implemented",
        "unbalanced parentheses",
        "no more",
        "invalid file",
        "bad base64 encoding",
        "unexpected token",
        "quota reached",
        "unexpected error",
        "already running",
        "ignore",
        "address mask not contiguous",
        "file not found",
        "file already exists",
        "socket is not connected",
        "out of range",
        "out of entropy",
        "invalid use of multicast address",
        "not a file",
        "not a directory",
        "queue is full",
        "address family mismatch",
        "address family not supported",
        "bad hex encoding",
        "too many open files",
        "not blocking",
        "unbalanced quotes",
        "operation in progress",
        "connection reset",
        "soft quota reached",
        "not a valid number",
        "disabled",
        "max size",
        "invalid address format",
        "bad base32 encoding",
        "unset",
    };
    // Stops the build when a line is lost or added, since the loop below follows the array's size
    // and would otherwise just check fewer or more codes.
    static_assert(std::size(texts) == 62);
    for (isc_result_t code = 0; code < std::size(texts); code++)
        EXPECT_STREQ(isc_result_totext(code), texts[code]) << code;
}

// The two texts cover 196608 and 196609. Code 196610 lies in the same block but past the count, so
// it must give the fallback text and not read beyond the array.
TEST(Result, RegisteredTableIsFound) {
    // Static storage keeps the array valid after the test returns, while the table is still
    // registered.
    static const char* texts[] = {"first", "second"};
    ASSERT_EQ(isc_result_register(3 * 65536, 2, texts, nullptr, 4), ISC_R_SUCCESS);
    EXPECT_STREQ(isc_result_totext(3 * 65536), "first");
    EXPECT_STREQ(isc_result_totext(3 * 65536 + 1), "second");
    EXPECT_STREQ(isc_result_totext(3 * 65536 + 2), "(result code text not available)");
}

// Each call breaks one condition: base 5 lies among the base table's own codes, 65537 texts are
// one more than a block of 65536 can number, and the last passes no texts. A death test runs its
// call in a child process, so the parent's tables stay as they were.
TEST(ResultDeathTest, RegisterChecksItsArguments) {
    static const char* texts[] = {"x"};
    EXPECT_DEATH(isc_result_register(5, 1, texts, nullptr, 4), "REQUIRE");
    EXPECT_DEATH(isc_result_register(65536, 65537, texts, nullptr, 4), "REQUIRE");
    EXPECT_DEATH(isc_result_register(65536, 1, nullptr, nullptr, 4), "REQUIRE");
}

} // namespace
