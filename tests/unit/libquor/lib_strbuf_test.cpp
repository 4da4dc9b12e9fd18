/*
 * Exercises the shared ring of result buffers through direct takes and through formatters that use
 * it, then the one-time library set-up. The ring position carries over between tests, so each test
 * measures from its own first take.
 */
#include <quor/lib_strbuf.h>
#include <quor/textconv.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(ResultRing, SixteenBuffersThenReuse) {
    char* first = lib_getbuf();
    // The set keeps distinct pointers only, so a buffer handed out too early leaves it short.
    std::set<char*> seen{first};
    for (std::size_t i = 1; i < LIB_NUMBUF; ++i) {
        seen.insert(lib_getbuf());
    }
    EXPECT_EQ(seen.size(), LIB_NUMBUF);
    EXPECT_EQ(lib_getbuf(), first); // the 17th take is the first buffer again
}

TEST(ResultRing, SeventeenthResultOverwritesTheFirst) {
    const char* first = numtoa(0);
    EXPECT_STREQ(first, "0.0.0.0");
    // With the first result these make 16 takes; the next one comes round to the first buffer.
    for (int i = 0; i < 15; ++i) {
        numtoa(0xFFFFFFFF);
    }
    EXPECT_STREQ(first, "0.0.0.0"); // 15 more still leave it alone
    numtoa(0xFFFFFFFF);
    EXPECT_STREQ(first, "255.255.255.255");
}

TEST(ResultRing, TakenBufferIsCleared) {
    char* b = lib_getbuf();
    std::memset(b, 'x', LIB_BUFLENGTH);
    for (std::size_t i = 1; i < LIB_NUMBUF; ++i) {
        lib_getbuf();
    }
    char* again = lib_getbuf();
    ASSERT_EQ(again, b);
    for (std::size_t i = 0; i < LIB_BUFLENGTH; ++i) {
        ASSERT_EQ(again[i], '\0');
    }
}

TEST(ResultRing, ResultsCutTo127Characters) {
    std::string longname(300, 'n');
    const char* r = lib_bufprintf("%s", longname.c_str());
    EXPECT_EQ(std::strlen(r), LIB_BUFLENGTH - 1);
}

} // namespace

namespace {

TEST(InitLib, ProbesOnceAndMarksTheLibrary) {
    init_lib();
    EXPECT_EQ(lib_inited, 1);
    EXPECT_TRUE(ipv4_works); // every test host has IPv4
    bool v6 = ipv6_works;
    // Turn the flag to the wrong value, so that a second probe would show by correcting it.
    ipv6_works = !v6;
    init_lib(); // a second call changes nothing
    EXPECT_EQ(ipv6_works, !v6);
    ipv6_works = v6;
}

} // namespace
