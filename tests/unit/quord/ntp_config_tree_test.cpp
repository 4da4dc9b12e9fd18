// The configuration tree: queues, node constructors and their checks,
// destruction and the history of trees.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "config_test_support.h"
#include "quor/emalloc.h"

using namespace cfgtest;

namespace {

// Appends one node for each value in argument order. An empty list never reaches append_gen_fifo,
// so the result is then null rather than a queue without nodes.
int_fifo* ints(std::initializer_list<int> values) {
    int_fifo* q = nullptr;
    for (int v : values)
        q = append_gen_fifo(q, create_int_node(v));
    return q;
}

std::string ints_text(const int_fifo* q) {
    return list(q, [](const int_node* n) { return std::to_string(n->i); });
}

TEST(ConfigTree, QueuesKeepOrderAndInvariants) {
    // Appending a null node to a null queue still allocates the anchor. Both of its pointers stay
    // null, and the anchor serves below as the empty operand of a concatenation.
    int_fifo* empty = append_gen_fifo<int_node>(nullptr, nullptr);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->phead, nullptr);
    EXPECT_EQ(empty->pptail, nullptr);

    int_fifo* one = ints({1});
    EXPECT_EQ(one->pptail, &one->phead); // designates the link to the last node
    int_fifo* three = ints({1, 2, 3});
    // The last link is the one inside the second node, so a single dereference of pptail gives the
    // third node.
    EXPECT_EQ(*three->pptail, three->phead->link->link);
    check_gen_fifo_consistency(three);

    // With one operand null the other queue comes back as the same pointer, not as a copy.
    EXPECT_EQ(concat_gen_fifos<int_node>(three, nullptr), three);
    EXPECT_EQ(concat_gen_fifos<int_node>(nullptr, one), one);
    // Both operands pass into the result. That is why three is not destroyed separately at the
    // end, only joined and one.
    int_fifo* joined = concat_gen_fifos(three, ints({4, 5}));
    EXPECT_EQ(ints_text(joined), "[1 2 3 4 5]");
    check_gen_fifo_consistency(joined);
    joined = concat_gen_fifos(joined, empty);
    EXPECT_EQ(ints_text(joined), "[1 2 3 4 5]");

    // Popping down to one node and to none keeps the anchor sound.
    for (int expect = 1; expect <= 5; ++expect) {
        // An unlinked node belongs to the caller. Its link is cleared, so freeing it cannot touch
        // the nodes still queued.
        int_node* n = unlink_fifo_head(joined);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->i, expect);
        EXPECT_EQ(n->link, nullptr);
        std::free(n);
        check_gen_fifo_consistency(joined);
    }
    EXPECT_EQ(unlink_fifo_head(joined), nullptr);
    destroy_int_fifo(joined);
    destroy_int_fifo(one);
}

TEST(ConfigTree, BrokenQueueIsAnAssertion) {
    int_fifo* q = ints({1, 2});
    q->pptail = &q->phead; // should designate the first node's link
    // EXPECT_DEATH runs the check in a child process, so the broken queue survives here. It has to
    // be repaired before it is destroyed.
    EXPECT_DEATH(check_gen_fifo_on_change(q), "->link");
    q->pptail = &q->phead->link;
    destroy_int_fifo(q);
}

TEST(ConfigTree, AttrValuesAndAddresses) {
    // A null string is stored as an empty one, so readers of value.s need no null check.
    attr_val* s = create_attr_sval(T_Ident, nullptr);
    EXPECT_EQ(s->type, T_String);
    EXPECT_STREQ(s->value.s, "");
    attr_val_fifo* q = append_gen_fifo(nullptr, s);
    q = append_gen_fifo(q, create_attr_rangeval('-', 5, 8));
    q = append_gen_fifo(q, create_attr_uval(T_Key, 7u));
    q = append_gen_fifo(q, create_attr_dval(T_Tick, 0.5));
    EXPECT_EQ(avs(q), "[ident=\"\" -=(5..8) key=7u tick=0.5]");
    destroy_attr_val_fifo(q);

    // Destroying a null address has to be harmless.
    destroy_address_node(nullptr);
    EXPECT_DEATH(create_address_node(estrdup_impl("x"), 10), "AF_INET6_NODE == family");
    EXPECT_DEATH(create_address_node(nullptr, 0), "address != nullptr");
    EXPECT_DEATH(create_nic_rule_node(0, nullptr, T_Listen), "if_name != nullptr");
}

TEST(ConfigTree, UnpeerOperands) {
    // Decimal text from 0 to 65535 becomes the association ID and the address is dropped. Other
    // text keeps the address and leaves the ID 0. So 65535 is a number but 65536 an address, the
    // long digit run must not wrap into a valid ID, and "1a" fails because of its trailing letter.
    struct {
        const char* text;
        int id;
        bool keeps_address;
    } cases[] = {
        {"12", 12, false},  {"65535", 65535, false}, {"65536", 0, true},
        {"70000", 0, true}, {"10.0.0.1", 0, true},   {"99999999999999999999999", 0, true},
        {"0", 0, false},    {"1a", 0, true},
    };
    for (const auto& c : cases) {
        unpeer_node* u = create_unpeer_node(create_address_node(estrdup_impl(c.text), 0));
        EXPECT_EQ(u->assocID, c.id) << c.text;
        EXPECT_EQ(u->addr != nullptr, c.keeps_address) << c.text;
        unpeer_fifo* q = append_gen_fifo(nullptr, u);
        destroy_unpeer_fifo(q);
    }
}

TEST(ConfigTree, SetvarNameIsCutAtItsFirstEquals) {
    setvar_node* n = create_setvar_node(estrdup_impl("name=x=z"), estrdup_impl("y"), T_Default);
    EXPECT_STREQ(n->var, "name");
    EXPECT_STREQ(n->val, "y");
    EXPECT_EQ(n->isdefault, T_Default);
    destroy_setvar_fifo(append_gen_fifo(nullptr, n));
}

TEST(ConfigTree, PeerNodeTakesItsOptions) {
    attr_val_fifo* opts = nullptr;
    opts = append_gen_fifo(opts, create_attr_ival(T_Version, 7));
    opts = append_gen_fifo(opts, create_attr_ival(T_Key, 5));
    opts = append_gen_fifo(opts, create_attr_ival(T_Flag, T_Iburst));
    opts = append_gen_fifo(opts, create_attr_sval(T_Ident, estrdup_impl("g")));
    opts = append_gen_fifo(opts, create_attr_ival(T_Flag, T_Prefer));
    // 3000000000 is above 2147483647, the largest signed 32-bit value, so the later ttl check
    // fails if the mode passes through an int.
    opts = append_gen_fifo(opts, create_attr_uval(T_Mode, 3000000000u));
    peer_node* p =
        create_peer_node(create_address_node(estrdup_impl("10.0.0.1"), 0), T_Server, opts);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->peerversion, 7);
    EXPECT_EQ(p->peerkey, 5u);
    EXPECT_EQ(p->ttl, 3000000000u);
    EXPECT_STREQ(p->group, "g");
    // Flags are moved to peerflags in their original order, while the other options end up in
    // fields of the node.
    EXPECT_EQ(avs(p->peerflags), "[T_Flag=iburst T_Flag=prefer]");
    destroy_peer_fifo(append_gen_fifo(nullptr, p));

    log_capture cap;
    attr_val_fifo* bad = append_gen_fifo(nullptr, create_attr_ival(T_Burst, 1));
    bad = append_gen_fifo(bad, create_attr_ival(T_Flag, T_Iburst));
    // One unknown option makes the whole call return null, even though a valid flag follows it.
    EXPECT_EQ(create_peer_node(create_address_node(estrdup_impl("h"), 0), T_Pool, bad), nullptr);
    EXPECT_NE(cap.text().find("Unknown peer/server option token T_Burst"), std::string::npos)
        << cap.text();
}

TEST(ConfigTree, HistoryIsFreedAtExit) {
    for (int i = 0; i < 3; ++i) {
        // The memory must start out zeroed, because only a few fields are set below and the
        // freeing code looks at the others too.
        auto* t = static_cast<config_tree*>(ereallocz(nullptr, sizeof(config_tree), 0, true));
        t->source.attr = i == 0 ? 0 : 1;
        t->source.value.s = estrdup_impl(i == 0 ? "/etc/ntp.conf" : "127.0.0.1");
        t->ttl = ints({i});
        t->auth.keys = estrdup_impl("k");
        // Walking the address of each link lets the first tree and the later ones be appended by
        // the same code, with no special case for an empty history.
        config_tree** tail = &cfg_tree_history;
        while (*tail != nullptr)
            tail = &(*tail)->link;
        *tail = t;
    }
    int count = 0;
    for (config_tree* t = cfg_tree_history; t != nullptr; t = t->link)
        ++count;
    EXPECT_EQ(count, 3);
    free_all_config_trees();
    EXPECT_EQ(cfg_tree_history, nullptr);
}

TEST(ConfigTree, FreeingClearsEverySection) {
    parse_outcome o = parse_file_text(
        "server 1.2.3.4\nkeys /k\nstatsdir /s\nrestrict default\nsimulate { beep_delay = 1; "
        "server = a { server_offset = 1; duration = 1 { jitter = 1; } } }\n");
    // Shows that the simulate section was really parsed, so the checks below are about memory that
    // had something to free.
    EXPECT_NE(o.tree.find("simulate"), std::string::npos);
    // parse_file_text freed the tree; what is left must be all zero.
    config_tree zero{};
    EXPECT_EQ(dump_tree(cfgt), dump_tree(zero));
    EXPECT_EQ(cfgt.peers, nullptr);
    EXPECT_EQ(cfgt.auth.keys, nullptr);
    EXPECT_EQ(cfgt.sim_details, nullptr);
}

} // namespace
