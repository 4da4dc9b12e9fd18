/*
 * Drives a buffer through its cursors: used, current and active move as octets are added, read and
 * marked, and the tests read those fields directly as well as through the region calls. The
 * fixture gives each test a newly initialised buffer over a ten-octet array, so the numbers
 * expected in a test follow from the calls above them. Death tests run the violating call in a
 * child process, so the buffer in the parent keeps the state set up before them.
 */
#include "isc/buffer.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

class Buffer : public testing::Test {
  protected:
    void SetUp() override { isc_buffer_init(&b, area, sizeof(area)); }
    // The size matters: 1 + 2 + 3 + 4 octets fill the area exactly in the first test, and the
    // limits in later ones are counted from 10.
    unsigned char area[10] = {};
    isc_buffer_t b;
};

TEST_F(Buffer, PutThenGetInNetworkOrder) {
    isc_buffer_putuint8(&b, 0xab);
    isc_buffer_putuint16(&b, 0x1234);
    isc_buffer_putuint24(&b, 0x010203);
    isc_buffer_putuint32(&b, 0xdeadbeef);
    EXPECT_EQ(b.used, 10u);
    const unsigned char want[] = {0xab, 0x12, 0x34, 0x01, 0x02, 0x03, 0xde, 0xad, 0xbe, 0xef};
    EXPECT_EQ(memcmp(area, want, sizeof(want)), 0);
    EXPECT_EQ(isc_buffer_getuint8(&b), 0xab);
    EXPECT_EQ(isc_buffer_getuint16(&b), 0x1234);
    // Steps over the 24-bit value, taking current from 3 to 6, where the 32-bit value starts.
    isc_buffer_forward(&b, 3);
    EXPECT_EQ(isc_buffer_getuint32(&b), 0xdeadbeefu);
    isc_region_t r;
    isc_buffer_remainingregion(&b, &r);
    EXPECT_EQ(r.length, 0u);
}

TEST_F(Buffer, FortyEightBitValues) {
    isc_buffer_putuint48(&b, 0x0102030405a6ULL);
    EXPECT_EQ(isc_buffer_getuint48(&b), 0x0102030405a6ULL);
    EXPECT_EQ(area[0], 0x01);
    EXPECT_EQ(area[5], 0xa6);
}

// Each region as a (start offset, length) pair for one cursor state.
TEST_F(Buffer, Regions) {
    isc_buffer_add(&b, 8);
    isc_buffer_forward(&b, 3);
    // Now used is 8, current 3 and active 3 + 2 = 5. The rows follow from these: 10 - 8 = 2 octets
    // are available and 8 - 3 = 5 remain to be read.
    isc_buffer_setactive(&b, 2);
    struct Row {
        void (*get)(isc_buffer_t*, isc_region_t*);
        long offset;
        unsigned int length;
    };
    const Row rows[] = {
        {isc__buffer_region, 0, 10},         {isc__buffer_usedregion, 0, 8},
        {isc__buffer_availableregion, 8, 2}, {isc__buffer_consumedregion, 0, 3},
        {isc__buffer_remainingregion, 3, 5}, {isc__buffer_activeregion, 3, 2},
    };
    for (const Row& row : rows) {
        isc_region_t r;
        row.get(&b, &r);
        EXPECT_EQ(r.base - area, row.offset);
        EXPECT_EQ(r.length, row.length);
    }
    // Current goes from 3 to 5 and meets active, so the active region is empty and has a null base
    // instead of a pointer into the area.
    isc_buffer_forward(&b, 2);
    isc_region_t r;
    isc_buffer_activeregion(&b, &r);
    EXPECT_EQ(r.base, nullptr);
    EXPECT_EQ(r.length, 0u);
}

TEST_F(Buffer, SubtractBelowCurrentMovesCursorsDown) {
    isc_buffer_add(&b, 8);
    isc_buffer_forward(&b, 6);
    isc_buffer_setactive(&b, 2);
    // Used falls from 8 to 4, below current at 6 and active at 8, so both are pulled down to 4 to
    // stay within the used part.
    isc_buffer_subtract(&b, 4);
    EXPECT_EQ(b.used, 4u);
    EXPECT_EQ(b.current, 4u);
    EXPECT_EQ(b.active, 4u);
    isc_buffer_back(&b, 4);
    EXPECT_EQ(b.current, 0u);
    isc_buffer_clear(&b);
    EXPECT_EQ(b.used + b.current + b.active, 0u);
}

TEST_F(Buffer, CopyRegionThatDoesNotFitChangesNothing) {
    unsigned char src[11] = {1, 2, 3};
    // Eleven octets are one too many, and the copy is refused whole: no part of the region is
    // counted in used.
    isc_region_t r{src, 11};
    EXPECT_EQ(isc_buffer_copyregion(&b, &r), ISC_R_NOSPACE);
    EXPECT_EQ(b.used, 0u);
    r.length = 10;
    EXPECT_EQ(isc_buffer_copyregion(&b, &r), ISC_R_SUCCESS);
    EXPECT_EQ(b.used, 10u);
    r.length = 1;
    EXPECT_EQ(isc_buffer_copyregion(&b, &r), ISC_R_NOSPACE);
}

TEST_F(Buffer, CompactKeepsTheRemainingOctets) {
    const unsigned char data[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    isc_buffer_putmem(&b, data, 10);
    isc_buffer_forward(&b, 3);
    isc_buffer_setactive(&b, 4);
    // Octets 3 to 9 move to the front. Used becomes 10 - 3 = 7, and active, which stood at 3 + 4 =
    // 7, shifts by the same 3 to 4.
    isc_buffer_compact(&b);
    EXPECT_EQ(b.used, 7u);
    EXPECT_EQ(b.current, 0u);
    EXPECT_EQ(b.active, 4u);
    EXPECT_EQ(memcmp(area, data + 3, 7), 0);
}

TEST_F(Buffer, PutStrAndReinit) {
    isc_buffer_putstr(&b, "hello");
    unsigned char bigger[20];
    isc_buffer_reinit(&b, bigger, sizeof(bigger));
    EXPECT_EQ(b.length, 20u);
    EXPECT_EQ(memcmp(bigger, "hello", 5), 0);
    // Neither string's terminating null is counted, so 5 + 15 octets fill the new area exactly.
    isc_buffer_putstr(&b, "0123456789abcde");
    EXPECT_EQ(b.used, 20u);
}

TEST(BufferAllocate, AllocateAndFree) {
    int context;
    // The context is only the address of a local int, so the allocation must not use it as a real
    // isc_mem_t.
    auto* mctx = reinterpret_cast<isc_mem_t*>(&context);
    isc_buffer_t* b = nullptr;
    ASSERT_EQ(isc_buffer_allocate(mctx, &b, 16), ISC_R_SUCCESS);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->length, 16u);
    EXPECT_EQ(b->base, reinterpret_cast<unsigned char*>(b) + sizeof(isc_buffer_t));
    isc_buffer_putuint32(b, 7);
    isc_buffer_free(&b);
    EXPECT_EQ(b, nullptr);
}

// Bounds are preconditions: a violation ends the program with the test made.
TEST_F(Buffer, BoundsViolationsAbort) {
    // Only one octet is left free. The patterns below match the text of the failed condition, so
    // rewording a check in the buffer code breaks them.
    isc_buffer_add(&b, 9);
    EXPECT_DEATH(isc_buffer_putuint16(&b, 1), "b->used \\+ 2 <= b->length");
    EXPECT_DEATH(isc_buffer_add(&b, 2), "b->used \\+ n <= b->length");
    // Current at 5 leaves 9 - 5 = 4 octets, fewer than the 6 needed. The forward happens in the
    // child only, which is why current is still 0 for isc_buffer_back below.
    EXPECT_DEATH((isc_buffer_forward(&b, 5), isc_buffer_getuint48(&b)),
                 "b->used - b->current >= 6");
    EXPECT_DEATH(isc_buffer_subtract(&b, 10), "b->used >= n");
    EXPECT_DEATH(isc_buffer_back(&b, 1), "n <= b->current");
    EXPECT_DEATH(isc_buffer_putstr(&b, "ab"), "l <= \\(\\(b\\)->length - \\(b\\)->used\\)");
    // Never initialised, so its magic is zero and the validity check fails before anything is
    // cleared.
    isc_buffer_t invalid{};
    EXPECT_DEATH(isc_buffer_clear(&invalid),
                 "\\(\\(\\(b\\) != 0\\) && \\(\\(\\(const isc__magic_t \\*\\)\\(b\\)\\)->magic == "
                 "\\(0x42756621U\\)\\)\\)");
}

// A length so large that used + n wraps around is refused, not accepted.
TEST_F(Buffer, WrappingLengthsAreRefused) {
    isc_buffer_add(&b, 2);
    // In 32 bits 2 + 0xffffffff wraps to 1, which a plain comparison with the length of 10 would
    // let through.
    EXPECT_DEATH(isc_buffer_add(&b, 0xffffffffU), "REQUIRE");
    EXPECT_DEATH(isc_buffer_forward(&b, 0xffffffffU), "REQUIRE");
    EXPECT_DEATH(isc_buffer_setactive(&b, 0xffffffffU), "REQUIRE");
    EXPECT_DEATH(isc_buffer_putmem(&b, area, 0xffffffffU), "REQUIRE");
}

TEST_F(Buffer, InvalidateNeedsUnlinkedBufferWithoutContext) {
    isc_buffer_invalidate(&b);
    EXPECT_EQ(b.magic, 0u);
    EXPECT_EQ(b.base, nullptr);
    // The buffer has to be initialised again, because invalidating it cleared the magic and the
    // base.
    isc_buffer_init(&b, area, sizeof(area));
    int context;
    b.mctx = reinterpret_cast<isc_mem_t*>(&context);
    EXPECT_DEATH(isc_buffer_invalidate(&b), "b->mctx == 0");
}

} // namespace
