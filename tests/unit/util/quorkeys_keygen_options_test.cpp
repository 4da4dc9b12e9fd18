// The rules of the command line's values.
#include "keygen_options.h"

#include <gtest/gtest.h>

namespace {

using namespace quorkeys;

TEST(KeygenOptions, SubjectNameSplitsAtTheFirstAtSign) {
    struct Case {
        const char* text;
        const char* host;
        const char* group; // null: none
    };
    // "alpha@" gives a group that is present but empty, which differs from having none. Empty text
    // gives an empty host and does not fall back to the system's name as "@beta" does.
    const Case cases[] = {
        {"alpha", "alpha", nullptr}, {"alpha@beta", "alpha", "beta"},
        {"@beta", "system", "beta"}, // the system's host name stays
        {"alpha@", "alpha", ""},     {"alpha@beta@gamma", "alpha", "beta@gamma"},
        {"", "", nullptr},
    };
    for (const Case& c : cases) {
        const subject_name s = split_subject_name(c.text, "system");
        EXPECT_EQ(s.hostname, c.host) << c.text;
        EXPECT_EQ(s.groupname.has_value(), c.group != nullptr) << c.text;
        // The test for a value comes before the dereference, because EXPECT_EQ above lets the loop
        // go on after a mismatch.
        if (c.group != nullptr && s.groupname) {
            EXPECT_EQ(*s.groupname, c.group) << c.text;
        }
    }
}

TEST(KeygenOptions, CommonNameHasTheGroupWhenOneWasGiven) {
    EXPECT_EQ(make_certname("alpha", false, "alpha"), "alpha");
    EXPECT_EQ(make_certname("alpha", true, "beta"), "alpha@beta");
    // The flag decides, not a comparison: a group equal to the host is still appended.
    EXPECT_EQ(make_certname("alpha", true, "alpha"), "alpha@alpha");
}

TEST(KeygenOptions, RequestsRefusedBeforeGeneration) {
    EXPECT_FALSE(check_sign_key_request("RSA", 512));
    EXPECT_FALSE(check_sign_key_request("DSA", 1024));
    // A result that holds a message means refusal. ASSERT_TRUE stops here if there is none, since
    // the next check dereferences such a result.
    ASSERT_TRUE(check_sign_key_request("DSA", 1023));
    EXPECT_NE(check_sign_key_request("DSA", 512)->find("1024"), std::string::npos);
    // Unknown types are genkey's to report.
    EXPECT_FALSE(check_sign_key_request("ECDSA", 512));

    // The bits divided by the count must be at least 16: 512 / 32 = 16 passes and 512 / 33 = 15
    // fails, 1552 / 97 = 16 passes and 1551 / 97 = 15 fails. The count has its own limit: 98 is
    // refused although 2048 / 98 = 20.
    EXPECT_FALSE(check_mv_request(1, 512));
    EXPECT_FALSE(check_mv_request(3, 512));
    EXPECT_FALSE(check_mv_request(32, 512)); // 16-bit primes
    EXPECT_TRUE(check_mv_request(33, 512));
    EXPECT_FALSE(check_mv_request(97, 1552));
    EXPECT_TRUE(check_mv_request(97, 1551));
    EXPECT_TRUE(check_mv_request(0, 512));
    EXPECT_TRUE(check_mv_request(-1, 512));
    EXPECT_TRUE(check_mv_request(98, 2048));
}

} // namespace
