/*
 * Drives the ntp_getopt option scanner and the ntp_optatoi number reader through tables of inputs.
 * scan() runs one whole command line until the scanner returns -1 and packs letters, values, final
 * index and error text into a Scan, which the tests compare with the wanted one. The scanner keeps
 * its state in globals, so scan() calls init_ntp_getopt() first and reads ntp_optarg right after
 * each result.
 */
#include "quor/ntp_getopt.h"

#include <gtest/gtest.h>

#include <climits>

#include <string>
#include <vector>

#include "program_run.h"

namespace {

struct Scan {
    std::string seen;   // each result: the letter, "=value" when it has one, then ","
    int optind_after;   // ntp_optind once -1 came back
    std::string errors; // standard error
};

Scan scan(std::vector<std::string> words, const char* optstring) {
    arg_vector args(std::move(words));
    init_ntp_getopt();
    Scan s;
    testing::internal::CaptureStderr();
    // A scanner that never returned -1 would hang the test; the cap of 64 results turns that into
    // a mismatch instead.
    for (int guard = 0; guard < 64; ++guard) {
        const int c = ntp_getopt(args.argc(), args.argv(), optstring);
        if (c == -1) break;
        s.seen += char(c);
        if (ntp_optarg != nullptr) s.seen += "=" + std::string(ntp_optarg);
        s.seen += ",";
    }
    s.errors = testing::internal::GetCapturedStderr();
    s.optind_after = ntp_optind;
    return s;
}

TEST(NtpGetopt, ScansLettersValuesAndTheEndOfOptions) {
    struct Case {
        std::vector<std::string> words;
        const char* optstring;
        Scan want;
    };
    // The index shows where a value came from: in "-ab x" b takes word 2, so scanning ends at 3;
    // in "-abx y" the value is the rest of word 1, so it ends at 2. An unknown letter costs only
    // itself, as "-xa" still yields a.
    const Case cases[] = {
        {{"prog"}, "ab:", {"", 1, ""}},
        {{"prog", "-a", "host"}, "ab:", {"a,", 2, ""}},
        {{"prog", "-ab", "x"}, "ab:", {"a,b=x,", 3, ""}},  // value in the next word
        {{"prog", "-abx", "y"}, "ab:", {"a,b=x,", 2, ""}}, // value in the same word
        {{"prog", "-b", "-a"}, "ab:", {"b=-a,", 3, ""}},   // a value may look like an option
        {{"prog", "-aa", "-a"}, "ab:", {"a,a,a,", 3, ""}},
        {{"prog", "--", "-a"}, "ab:", {"", 2, ""}},   // "--" consumed
        {{"prog", "-", "-a"}, "ab:", {"", 1, ""}},    // a lone "-" is an operand
        {{"prog", "host", "-a"}, "ab:", {"", 1, ""}}, // stops at the first operand
        {{"prog", "-x", "-a"}, "ab:", {"?,a,", 3, "prog: unknown option -x\n"}},
        {{"prog", "-xa"}, "ab:", {"?,a,", 2, "prog: unknown option -x\n"}},
        {{"prog", "-:"}, "ab:", {"?,", 2, "prog: unknown option -:\n"}},
        {{"prog", "-b"}, "ab:", {"?,", 2, "prog: option requires argument -b\n"}},
        {{"/usr/bin/prog", "-ab"},
         "ab:",
         {"a,?,", 2, "/usr/bin/prog: option requires argument -b\n"}},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& w : c.words)
            line += w + " ";
        SCOPED_TRACE(line);
        const Scan got = scan(c.words, c.optstring);
        EXPECT_EQ(got.seen, c.want.seen);
        EXPECT_EQ(got.optind_after, c.want.optind_after);
        EXPECT_EQ(got.errors, c.want.errors);
    }
}

TEST(NtpGetopt, StartsAfreshAfterInit) {
    EXPECT_EQ(scan({"prog", "-ab"}, "ab:").seen, "a,?,"); // left in the middle of a word
    EXPECT_EQ(scan({"prog", "-b7"}, "ab:").seen, "b=7,");
}

TEST(NtpOptatoi, ReadsAsAtoiWithoutOverflow) {
    struct Case {
        const char* text;
        int want;
    };
    // One past INT_MAX must clamp and not wrap. The last value does not fit 64 bits either, so
    // clamping after a plain read into a wider integer would not be enough.
    const Case cases[] = {
        {"42", 42},
        {" -7", -7},
        {"12abc", 12},
        {"abc", 0},
        {"", 0},
        {"+5", 5},
        {"2147483647", INT_MAX},
        {"2147483648", INT_MAX},
        {"-99999999999999999999", INT_MIN},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ntp_optatoi(c.text), c.want) << c.text;
}

} // namespace
