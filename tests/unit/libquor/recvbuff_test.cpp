/*
 * Checks an intrusive singly linked queue, first on plain nodes, and then a pool of receive
 * buffers. A buffer goes round in a circle: taken from the free list, filled in, put on the full
 * queue, taken off in the same order and returned to the free list. The pool grows only while the
 * main loop asks for a full buffer, so the tests look at the counters before and after that call.
 * The pool is global state, which the fixture sets up and tears down around each test.
 */
#include "quor/recvbuff.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <vector>

#include "log_capture.h"

namespace {

struct Node {
    Node* link = nullptr;
    int value = 0;
};

std::vector<int> values(const gen_fifo<Node>& f) {
    std::vector<int> out;
    // Follows the links from phead alone, so a wrong pptail does not show here; the consistency
    // check and later appends cover that.
    for (const Node* n = f.phead; n != nullptr; n = n->link)
        out.push_back(n->value);
    return out;
}

TEST(GenFifo, AppendAndRemoveKeepOrderAndInvariants) {
    Node n[3];
    gen_fifo<Node> f;
    for (int i = 0; i < 3; ++i) {
        n[i].value = i;
        link_fifo(f, &n[i]);
        check_gen_fifo_consistency(&f);
    }
    EXPECT_EQ(values(f), (std::vector<int>{0, 1, 2}));
    // pptail holds the address of the pointer that leads to the last node. With three nodes that
    // pointer is n[1].link, which points at n[2].
    EXPECT_EQ(f.pptail, &n[1].link);
    EXPECT_EQ(unlink_fifo(f), &n[0]);
    EXPECT_EQ(n[0].link, nullptr);
    EXPECT_EQ(unlink_fifo(f), &n[1]);
    // One node is left, so the pointer that leads to the last node is phead itself.
    EXPECT_EQ(f.pptail, &f.phead);
    EXPECT_EQ(unlink_fifo(f), &n[2]);
    EXPECT_EQ(f.phead, nullptr);
    // An empty queue has a null pptail, not one that points at phead.
    EXPECT_EQ(f.pptail, nullptr);
    EXPECT_EQ(unlink_fifo(f), nullptr);
}

TEST(GenFifo, RemoveGivenNodeAnywhere) {
    // Nodes are numbered 0 to count - 1, remove is the index to take out, and left lists the
    // remaining values in order.
    struct Case {
        int count;
        int remove;
        std::vector<int> left;
    };
    const Case cases[] = {
        {1, 0, {}}, {3, 0, {1, 2}}, {3, 1, {0, 2}}, {3, 2, {0, 1}}, {2, 1, {0}}, {2, 0, {1}},
    };
    for (const auto& c : cases) {
        Node n[3];
        gen_fifo<Node> f;
        for (int i = 0; i < c.count; ++i) {
            n[i].value = i;
            link_fifo(f, &n[i]);
        }
        EXPECT_EQ(unlink_mid_fifo(f, &n[c.remove]), &n[c.remove]);
        check_gen_fifo_consistency(&f);
        EXPECT_EQ(values(f), c.left) << c.count << "/" << c.remove;
        // The queue still appends correctly after the removal.
        Node extra;
        extra.value = 9;
        link_fifo(f, &extra);
        // Removing the last node must also move the tail back. For {3, 2} the tail becomes
        // n[0].link, so 9 lands after 1; for {1, 0} the append starts an empty queue again.
        auto want = c.left;
        want.push_back(9);
        EXPECT_EQ(values(f), want);
    }
    // A node that was never linked must give null and leave the queue as it was.
    Node a, stranger;
    gen_fifo<Node> f;
    link_fifo(f, &a);
    EXPECT_EQ(unlink_mid_fifo(f, &stranger), nullptr);
    EXPECT_EQ(values(f).size(), 1u);
}

TEST(GenFifoDeath, BrokenInvariantAborts) {
    Node a;
    gen_fifo<Node> f;
    f.phead = &a; // head without tail
    // The death test aborts in a child process, so f is still usable here for the second broken
    // state.
    EXPECT_DEATH(check_gen_fifo_consistency(&f), "0 == pf->phead");
    Node b;
    a.link = &b;
    f.pptail = &f.phead; // tail must be a.link with two nodes
    EXPECT_DEATH(check_gen_fifo_consistency(&f), "pptail == pf->pptail");
}

TEST(GenFifoDeath, EveryQueueChangeChecksTheTail) {
    // Whether it walks the queue (assertion builds) or looks at the tail
    // alone, the check made on every change finds a tail that is not last.
    Node a, b;
    a.link = &b;
    gen_fifo<Node> f;
    f.phead = &a;
    f.pptail = &f.phead;
    EXPECT_DEATH(check_gen_fifo_on_change(&f), "pptail");
    // With the tail put right the same call must return, which shows that it does not abort on a
    // good queue.
    f.pptail = &a.link;
    check_gen_fifo_on_change(&f);
    gen_fifo<Node> half;
    half.pptail = &f.phead; // tail without head
    EXPECT_DEATH(check_gen_fifo_on_change(&half), "0 == pf->phead");
}

class RecvBuff : public ::testing::Test {
  protected:
    void SetUp() override { init_recvbuff(10); }
    void TearDown() override { uninit_recvbuff(); }
};

TEST_F(RecvBuff, InitialPool) {
    EXPECT_EQ(total_recvbuffs(), 10u);
    EXPECT_EQ(free_recvbuffs(), 10u);
    EXPECT_EQ(full_recvbuffs(), 0u);
    // The first fill made by init_recvbuff already counts as one addition.
    EXPECT_EQ(lowater_additions(), 1u);
    EXPECT_FALSE(has_full_recv_buffer());
}

TEST_F(RecvBuff, ShortfallGrowsPoolAtNextMainLoopTake) {
    std::vector<recvbuf*> taken;
    for (int i = 0; i < 10; ++i) {
        recvbuf* rb = get_free_recv_buffer();
        ASSERT_NE(rb, nullptr);
        EXPECT_EQ(rb->used, 1);
        taken.push_back(rb);
    }
    // The eleventh request fails instead of growing the pool, but it is remembered as a shortfall
    // of one.
    EXPECT_EQ(get_free_recv_buffer(), nullptr);
    EXPECT_EQ(free_recvbuffs(), 0u);
    EXPECT_EQ(get_full_recv_buffer(), nullptr); // empty queue, but the pool grows
    // The pool grows by 6, one more than the 5 added in the next test, where no request has
    // failed.
    EXPECT_EQ(total_recvbuffs(), 16u);
    EXPECT_EQ(free_recvbuffs(), 6u);
    EXPECT_EQ(lowater_additions(), 2u);
    for (recvbuf* rb : taken)
        freerecvbuf(rb);
    EXPECT_EQ(free_recvbuffs(), 16u);
}

TEST_F(RecvBuff, EmptyFreeListGrowsWithoutShortfall) {
    // The ten buffers move straight to the full queue, so the free list is empty but no request
    // was refused.
    for (int i = 0; i < 10; ++i)
        add_full_recv_buffer(get_free_recv_buffer());
    recvbuf* rb = get_full_recv_buffer();
    ASSERT_NE(rb, nullptr);
    // The take that delivers a buffer also refills the free list: 10 + 5 = 15, with 9 still
    // queued.
    EXPECT_EQ(total_recvbuffs(), 15u);
    EXPECT_EQ(full_recvbuffs(), 9u);
    freerecvbuf(rb);
    while ((rb = get_full_recv_buffer()) != nullptr)
        freerecvbuf(rb);
    EXPECT_EQ(free_recvbuffs(), total_recvbuffs());
}

TEST_F(RecvBuff, DeliveredInQueueOrderAndCleared) {
    for (int i = 0; i < 4; ++i) {
        recvbuf* rb = get_free_recv_buffer();
        // The fields get values other than their cleared state, so that leftovers would be seen on
        // reuse.
        rb->fd = 100 + i;
        rb->recv_length = i;
        rb->recv_buffer[0] = 0xAA;
        rb->recv_srcadr.sa.sa_family = AF_INET;
        rb->recv_time = lfp{1, 2};
        rb->receiver = [](recvbuf*) {};
        add_full_recv_buffer(rb);
    }
    EXPECT_TRUE(has_full_recv_buffer());
    EXPECT_EQ(full_recvbuffs(), 4u);
    for (int i = 0; i < 4; ++i) {
        recvbuf* rb = get_full_recv_buffer();
        ASSERT_NE(rb, nullptr);
        EXPECT_EQ(rb->fd, 100 + i);
        freerecvbuf(rb);
    }
    EXPECT_FALSE(has_full_recv_buffer());
    recvbuf* again = get_free_recv_buffer();
    // A reused buffer comes back with every field before the data cleared;
    // the data area is valid only up to recv_length, now 0.
    EXPECT_EQ(again->fd, 0);
    EXPECT_EQ(again->recv_length, 0);
    EXPECT_EQ(again->recv_srcadr.sa.sa_family, 0);
    EXPECT_EQ(again->recv_time.seconds, 0u);
    EXPECT_EQ(again->recv_time.fraction, 0u);
    EXPECT_EQ(again->receiver, nullptr);
    EXPECT_EQ(again->dstadr, nullptr);
    EXPECT_EQ(again->link, nullptr);
    EXPECT_EQ(again->used, 1);
    freerecvbuf(again);
}

TEST_F(RecvBuff, PurgeByDescriptor) {
    struct Case {
        std::vector<int> fds;
        int purge;
        std::vector<int> left;
    };
    const Case cases[] = {
        {{7}, 7, {}},           {{7, 1, 2}, 7, {1, 2}}, {{1, 7, 2}, 7, {1, 2}},
        {{1, 2, 7}, 7, {1, 2}}, {{7, 1, 7, 7}, 7, {1}}, {{1, 2, 3}, 9, {1, 2, 3}},
    };
    for (const auto& c : cases) {
        // Each row needs a pool of exactly ten, since the free count below is worked out as 10
        // less the buffers left.
        init_recvbuff(10);
        for (int fd : c.fds) {
            recvbuf* rb = get_free_recv_buffer();
            rb->fd = fd;
            add_full_recv_buffer(rb);
        }
        purge_recv_buffers_for_fd(c.purge);
        EXPECT_EQ(full_recvbuffs(), c.left.size());
        // Purged buffers must go back to the free list. Of {7, 1, 7, 7} one stays queued, so 9 are
        // free.
        EXPECT_EQ(free_recvbuffs(), 10u - c.left.size());
        std::vector<int> got;
        while (recvbuf* rb = get_full_recv_buffer()) {
            got.push_back(rb->fd);
            freerecvbuf(rb);
        }
        EXPECT_EQ(got, c.left);
    }
}

TEST_F(RecvBuff, NullAndDoubleReturnsAreReported) {
    LogCapture log;
    add_full_recv_buffer(nullptr);
    EXPECT_TRUE(log.contains("add_full_recv_buffer received NULL buffer"));
    freerecvbuf(nullptr);
    EXPECT_TRUE(log.contains("freerecvbuff received NULL buffer"));
    EXPECT_EQ(full_recvbuffs(), 0u);
    EXPECT_EQ(free_recvbuffs(), 10u);

    recvbuf* rb = get_free_recv_buffer();
    freerecvbuf(rb);
    // The first return takes used from 1 to 0 and this one to -1, the number in the message.
    freerecvbuf(rb); // second return: reported, not linked again
    EXPECT_TRUE(log.contains("******** freerecvbuff non-zero usage: -1 *******"));
    EXPECT_EQ(free_recvbuffs(), 10u);
    // Each buffer is handed out once: a double link would hand rb out twice.
    std::vector<recvbuf*> all;
    while (recvbuf* p = get_free_recv_buffer())
        all.push_back(p);
    EXPECT_EQ(all.size(), 10u);
    // Sorting puts equal pointers side by side, so adjacent_find reaches the end only if no buffer
    // was handed out twice.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    for (recvbuf* p : all)
        freerecvbuf(p);
}

} // namespace
