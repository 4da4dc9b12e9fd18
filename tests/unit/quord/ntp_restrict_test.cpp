// Access restrictions: defaults, matching order, the four operations, the
// association template and expiry.
#include "ntp_restrict.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ntp_monitor.h"
#include "quor/globals.h"
#include "quor/msyslog.h"
#include "test_addresses.h"

namespace {

using testaddr::addr4;
using testaddr::addr6;

// The default port is deliberately not 123, so entries with RESM_NTPPORT match only where a test
// asks for that port.
sockaddr_u any_addr(const char* text, uint16_t port = 4000) {
    return testaddr::addr46(text, port);
}

void add(const char* a, const char* m, uint16_t flags, uint16_t mflags = 0, uint32_t expire = 0) {
    const sockaddr_u sa = any_addr(a), sm = any_addr(m);
    // hack_restrict takes the match flags before the flags, the reverse of this helper's order;
    // swapping them here would silently set the wrong field.
    hack_restrict(RESTRICT_ADD_FLAGS, &sa, &sm, mflags, flags, expire);
}

void op(int operation, const char* a, const char* m, uint16_t flags, uint16_t mflags = 0) {
    const sockaddr_u sa = any_addr(a), sm = any_addr(m);
    hack_restrict(operation, &sa, &sm, mflags, flags, 0);
}

restrict_entry* find(const char* a, const char* m, uint16_t mflags = 0) {
    const sockaddr_u sa = any_addr(a), sm = any_addr(m);
    restrict_entry cand{};
    const bool v6 = sa.sa.sa_family == AF_INET6;
    if (v6) {
        for (int i = 0; i < 16; ++i) {
            cand.u.v6.mask.s6_addr[i] = sm.sa6.sin6_addr.s6_addr[i];
            cand.u.v6.addr.s6_addr[i] = sa.sa6.sin6_addr.s6_addr[i] & sm.sa6.sin6_addr.s6_addr[i];
        }
    } else {
        cand.u.v4.mask = ntohl(sm.sa4.sin_addr.s_addr);
        cand.u.v4.addr = ntohl(sa.sa4.sin_addr.s_addr) & cand.u.v4.mask;
    }
    // The match flags are part of the key: the same address and mask with and without RESM_NTPPORT
    // are two entries.
    cand.mflags = mflags;
    return match_restrict_entry(&cand, v6);
}

uint16_t flags_for(const char* src, uint16_t port = 4000) {
    const sockaddr_u sa = any_addr(src, port);
    // A lookup is not free of effects: it counts a hit on the entry it matches and removes expired
    // entries it passes, so extra calls would upset later checks of hits and lengths.
    return restrictions(&sa);
}

int list_length(const restrict_entry* head) {
    // The default entry is counted as well, so a list without added entries has length 1.
    int n = 0;
    for (; head != nullptr; head = head->link)
        ++n;
    return n;
}

int free_length(const restrict_entry* head) {
    // Free records are chained through the same link field but have no default at the end, so an
    // empty free list has length 0.
    return list_length(head);
}

class RestrictTest : public ::testing::Test {
  protected:
    // The lists, the rate limit count, the monitor state and current_time are globals, so each
    // test starts from and leaves behind a fresh state.
    void SetUp() override {
        init_mon();
        init_restrict();
        current_time = 0;
    }
    void TearDown() override {
        init_restrict();
        init_mon();
        current_time = 0;
        // TracesWithDebug turns this on, and the trace must not run on into later tests.
        debug = 0;
    }
};

TEST_F(RestrictTest, DefaultsAreTheOnlyAndLastEntries) {
    EXPECT_EQ(restrictlist4, &restrict_def4);
    EXPECT_EQ(restrictlist6, &restrict_def6);
    EXPECT_EQ(restrict_def4.link, nullptr);
    EXPECT_EQ(restrict_def6.link, nullptr);
    EXPECT_EQ(flags_for("192.0.2.1"), 0);
    EXPECT_EQ(flags_for("2001:db8::1"), 0);
    EXPECT_EQ(restrict_def4.hits, 1u);
    EXPECT_EQ(restrict_def6.hits, 1u);

    add("0.0.0.0", "0.0.0.0", RES_KOD | RES_NOQUERY); // changes the default itself
    add("::", "::", RES_NOPEER);
    EXPECT_EQ(list_length(restrictlist4), 1);
    EXPECT_EQ(flags_for("192.0.2.1"), RES_KOD | RES_NOQUERY);
    EXPECT_EQ(flags_for("2001:db8::1"), RES_NOPEER);

    // Both defaults carry flags by now, so the 0 shows that an address of another family is
    // matched against neither list.
    sockaddr_u other{};
    other.sa.sa_family = AF_UNIX;
    EXPECT_EQ(restrictions(&other), 0);
}

TEST_F(RestrictTest, FirstMatchInListOrder) {
    add("10.0.0.0", "255.0.0.0", RES_NOQUERY);
    add("10.1.0.0", "255.255.0.0", RES_NOPEER);
    add("192.168.1.0", "255.255.255.0", RES_IGNORE, RESM_NTPPORT);
    add("192.168.1.0", "255.255.255.0", RES_NOSERVE);
    add("0.0.0.0", "0.0.0.0", RES_NOTRAP);
    add("2001:db8::", "ffff:ffff::", RES_NOMODIFY);
    add("2001:db8:1::", "ffff:ffff:ffff::", RES_VERSION);
    add("fe80::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", RES_FLAKE, RESM_NTPPORT);

    struct Case {
        const char* src;
        uint16_t port;
        uint16_t want;
    };
    const Case cases[] = {
        {"10.1.2.3", 4000, RES_NOPEER},
        {"10.1.255.255", 123, RES_NOPEER},
        {"10.2.0.1", 4000, RES_NOQUERY},
        {"10.255.0.1", 4000, RES_NOQUERY},
        {"11.0.0.1", 4000, RES_NOTRAP},
        {"9.255.255.255", 4000, RES_NOTRAP},
        {"192.168.1.5", 123, RES_IGNORE},   // ntpport entry sorts first
        {"192.168.1.5", 1234, RES_NOSERVE}, // skipped: search goes on
        {"192.168.2.5", 123, RES_NOTRAP},
        {"2001:db8:1::5", 4000, RES_VERSION},
        {"2001:db8:2::5", 4000, RES_NOMODIFY},
        {"2001:db9::5", 4000, 0},
        {"fe80::1", 123, RES_FLAKE},
        {"fe80::1", 124, 0},
        {"fe80::2", 123, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(flags_for(c.src, c.port), c.want) << c.src << " port " << c.port;
    EXPECT_EQ(find("10.1.0.0", "255.255.0.0")->hits, 2u);
    EXPECT_EQ(find("10.0.0.0", "255.0.0.0")->hits, 2u);
    EXPECT_EQ(restrict_def4.hits, 3u);
    EXPECT_EQ(restrict_def6.hits, 3u);
}

TEST_F(RestrictTest, MulticastSourcesAreIgnoredWithoutHits) {
    // These entries cover the group ranges with no flags. Were the lists searched, the answer
    // would be 0 and a hit would be counted; RES_IGNORE without hits shows that multicast is
    // settled before the search.
    add("224.0.0.0", "240.0.0.0", 0);
    add("ff00::", "ff00::", 0);
    for (const char* src : {"224.0.0.1", "239.255.255.255", "ff02::1", "ff05::101"})
        EXPECT_EQ(flags_for(src), RES_IGNORE) << src;
    EXPECT_EQ(find("224.0.0.0", "240.0.0.0")->hits, 0u);
    EXPECT_EQ(find("ff00::", "ff00::")->hits, 0u);
    EXPECT_EQ(restrict_def4.hits + restrict_def6.hits, 0u);
    EXPECT_EQ(flags_for("223.255.255.255"), 0); // just below the group range
}

// Entries stand in descending (address, mask, match flags) order, whatever
// the order of adding; the default stays last.
TEST_F(RestrictTest, ListsStaySorted) {
    const struct {
        const char *a, *m;
        uint16_t mflags;
    } adds[] = {
        {"10.0.0.0", "255.0.0.0", 0},
        {"192.168.0.0", "255.255.0.0", 0},
        {"10.1.0.0", "255.255.0.0", 0},
        {"10.0.0.0", "255.0.0.0", RESM_NTPPORT},
        {"10.0.0.0", "255.255.0.0", 0},
        {"255.255.255.255", "255.255.255.255", 0},
        {"0.0.0.0", "0.0.0.0", RESM_NTPPORT},
        {"128.0.0.0", "128.0.0.0", 0},
        {"2001:db8::", "ffff:ffff::", 0},
        {"fe80::", "ffc0::", 0},
        {"2001:db8::", "ffff:ffff:ffff::", 0},
        {"2001:db8::", "ffff:ffff::", RESM_INTERFACE},
        {"::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 0},
    };
    for (const auto& e : adds)
        add(e.a, e.m, RES_NOPEER, e.mflags);
    EXPECT_EQ(list_length(restrictlist4), 9);
    EXPECT_EQ(list_length(restrictlist6), 6);
    // Each neighbouring pair is tested with the list's own comparison, which would also show a
    // duplicate. As a wrong comparison would agree with itself, the literal order is checked below
    // too.
    for (const restrict_entry* r = restrictlist4; r->link != nullptr; r = r->link)
        EXPECT_TRUE(res_sorts_before4(r, r->link));
    for (const restrict_entry* r = restrictlist6; r->link != nullptr; r = r->link)
        EXPECT_TRUE(res_sorts_before6(r, r->link));

    // The exact order of the IPv4 list.
    std::vector<std::pair<uint32_t, uint16_t>> order;
    for (const restrict_entry* r = restrictlist4; r != nullptr; r = r->link)
        order.emplace_back(r->u.v4.addr, r->mflags);
    const std::vector<std::pair<uint32_t, uint16_t>> want = {
        {0xffffffffu, 0},
        {0xc0a80000u, 0},
        {0x80000000u, 0},
        {0x0a010000u, 0},
        {0x0a000000u, 0},            // 10/16
        {0x0a000000u, RESM_NTPPORT}, // 10/8 ntpport
        {0x0a000000u, 0},            // 10/8
        {0, RESM_NTPPORT},
        {0, 0},
    };
    EXPECT_EQ(order, want);
    // The pairs above leave out the mask, so they cannot tell 10/16 from 10/8. The fifth entry
    // must be the one with the longer mask.
    EXPECT_EQ(restrictlist4->link->link->link->link->u.v4.mask, 0xffff0000u);
    EXPECT_EQ(find("0.0.0.0", "0.0.0.0"), &restrict_def4);
    EXPECT_EQ(find("::", "::"), &restrict_def6);
}

TEST_F(RestrictTest, AddressIsStoredMasked) {
    add("10.1.2.3", "255.255.0.0", RES_NOPEER);
    add("2001:db8:aaaa:bbbb::1", "ffff:ffff:ff00::", RES_NOPEER);
    EXPECT_EQ(restrictlist4->u.v4.addr, 0x0a010000u);
    EXPECT_NE(find("10.1.0.0", "255.255.0.0"), nullptr);
    EXPECT_NE(find("2001:db8:aa00::", "ffff:ffff:ff00::"), nullptr);
    EXPECT_EQ(flags_for("10.1.200.1"), RES_NOPEER);
    // The third group of the mask is ff00, so aaaa is stored as aa00, and aaff, masked the same
    // way, matches it.
    EXPECT_EQ(flags_for("2001:db8:aaff::9"), RES_NOPEER);
}

TEST_F(RestrictTest, AddAndClearFlagsCountRateLimitingOnce) {
    add("10.0.0.0", "255.0.0.0", RES_LIMITED, RESM_NTPPORT, 500);
    EXPECT_EQ(res_limited_refcnt, 1);
    EXPECT_EQ(mon_enabled, MON_BY_RESTRICT);
    // The entry already limits, so the count stays at 1: it counts entries holding RES_LIMITED,
    // not calls that set it. The new flag is added to the old ones, and the expiry of 0 passed
    // here does not replace the 500.
    add("10.0.0.0", "255.0.0.0", RES_LIMITED | RES_KOD, RESM_NTPPORT, 0);
    EXPECT_EQ(res_limited_refcnt, 1);
    restrict_entry* e = find("10.0.0.0", "255.0.0.0", RESM_NTPPORT);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->flags, RES_LIMITED | RES_KOD);
    EXPECT_EQ(e->mflags, RESM_NTPPORT); // match flags and expiry stay
    EXPECT_EQ(e->expire, 500u);

    add("::", "::", RES_LIMITED);
    EXPECT_EQ(res_limited_refcnt, 2);
    // Clearing RES_KOD alone leaves RES_LIMITED and therefore the count. The next clear takes the
    // last flags away and lowers the count from 2 to 1, but the entry itself stays in the list.
    op(RESTRICT_CLEAR_FLAGS, "10.0.0.0", "255.0.0.0", RES_KOD, RESM_NTPPORT);
    EXPECT_EQ(e->flags, RES_LIMITED);
    EXPECT_EQ(res_limited_refcnt, 2);
    op(RESTRICT_CLEAR_FLAGS, "10.0.0.0", "255.0.0.0", RES_LIMITED | RES_KOD, RESM_NTPPORT);
    EXPECT_EQ(e->flags, 0);
    EXPECT_EQ(res_limited_refcnt, 1);
    op(RESTRICT_CLEAR_FLAGS, "10.0.0.0", "255.0.0.0", RES_LIMITED,
       RESM_NTPPORT); // not set: no count
    EXPECT_EQ(res_limited_refcnt, 1);
    EXPECT_EQ(mon_enabled, MON_BY_RESTRICT);
    // The last limiting entry, here the IPv6 default, releases the monitor; one count covers both
    // families.
    op(RESTRICT_CLEAR_FLAGS, "::", "::", RES_LIMITED);
    EXPECT_EQ(res_limited_refcnt, 0);
    EXPECT_EQ(mon_enabled, MON_OFF);

    op(RESTRICT_CLEAR_FLAGS, "172.16.0.0", "255.240.0.0", RES_IGNORE); // missing: nothing
    // The two are the default and the 10/8 entry that has no flags left. Clearing flags on an
    // entry that does not exist creates none.
    EXPECT_EQ(list_length(restrictlist4), 2);
}

TEST_F(RestrictTest, RemoveOperations) {
    struct Case {
        const char* name;
        int operation;
        uint16_t mflags;
        bool removed;
    };
    // RESTRICT_REMOVE_ENTRY spares an entry marked RESM_INTERFACE even when address, mask and
    // match flags all fit; RESTRICT_REMOVE_ANY takes it too.
    const Case cases[] = {
        {"op 3 plain entry", RESTRICT_REMOVE_ENTRY, 0, true},
        {"op 3 ntpport entry", RESTRICT_REMOVE_ENTRY, RESM_NTPPORT, true},
        {"op 3 interface entry", RESTRICT_REMOVE_ENTRY, RESM_INTERFACE | RESM_NTPPORT, false},
        {"op 4 plain entry", RESTRICT_REMOVE_ANY, 0, true},
        {"op 4 interface entry", RESTRICT_REMOVE_ANY, RESM_INTERFACE | RESM_NTPPORT, true},
    };
    for (const Case& c : cases) {
        // A case that expects no removal leaves its entries behind, so the lists are reset before
        // the next one.
        init_restrict();
        // RES_LIMITED is set on the IPv4 entry alone, so the expected count is 1 while it stands
        // and 0 once it is removed.
        add("192.0.2.7", "255.255.255.255", RES_IGNORE | RES_LIMITED, c.mflags);
        add("2001:db8::7", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", RES_IGNORE, c.mflags);
        op(c.operation, "192.0.2.7", "255.255.255.255", 0, c.mflags);
        op(c.operation, "2001:db8::7", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 0, c.mflags);
        EXPECT_EQ(list_length(restrictlist4), c.removed ? 1 : 2) << c.name;
        EXPECT_EQ(list_length(restrictlist6), c.removed ? 1 : 2) << c.name;
        EXPECT_EQ(res_limited_refcnt, c.removed ? 0 : 1) << c.name;
        // Port 123 is needed for the entries with RESM_NTPPORT to match. After a removal the
        // lookup falls through to the default, which has no flags.
        EXPECT_EQ(flags_for("192.0.2.7", 123), c.removed ? 0 : RES_IGNORE | RES_LIMITED) << c.name;
        if (c.removed) {
            ASSERT_NE(resfree4, nullptr);
            EXPECT_EQ(resfree4->flags, 0) << c.name; // zeroed on the free list
        }
    }
    // Another entry's match flags do not select it.
    init_restrict();
    add("192.0.2.7", "255.255.255.255", RES_IGNORE, RESM_NTPPORT);
    op(RESTRICT_REMOVE_ANY, "192.0.2.7", "255.255.255.255", 0, 0);
    EXPECT_EQ(list_length(restrictlist4), 2);
    // The defaults never go.
    for (int o : {RESTRICT_REMOVE_ENTRY, RESTRICT_REMOVE_ANY}) {
        // Address, mask and match flags do select the default here, so it is a rule of its own
        // that protects it; a search relies on the default to end each list.
        op(o, "0.0.0.0", "0.0.0.0", 0);
        op(o, "::", "::", 0);
    }
    EXPECT_EQ(restrictlist6, &restrict_def6);
    // The first IPv4 entry is the ntpport one that survived above, so the default is second.
    EXPECT_EQ(restrictlist4->link, &restrict_def4);
    EXPECT_EQ(restrict_def4.link, nullptr);
}

TEST_F(RestrictTest, RecordsComeFromBlocksAndAreReused) {
    char text[32];
    for (int i = 0; i < 43; ++i) {
        std::snprintf(text, sizeof text, "10.0.0.%d", i);
        add(text, "255.255.255.255", RES_NOPEER);
    }
    EXPECT_EQ(list_length(restrictlist4), 44);
    // 43 entries need a second block: 84 records less 43 in use leaves 41.
    EXPECT_EQ(free_length(resfree4), 41); // two blocks of 42
    EXPECT_EQ(resfree6, nullptr);
    add("2001:db8::", "ffff::", RES_NOPEER);
    // The IPv6 list draws on its own free list, empty until its first entry. That entry brings a
    // block of 21 records, of which 20 are left.
    EXPECT_EQ(free_length(resfree6), 20);
    for (int i = 0; i < 43; ++i) {
        std::snprintf(text, sizeof text, "10.0.0.%d", i);
        op(RESTRICT_REMOVE_ENTRY, text, "255.255.255.255", 0);
    }
    EXPECT_EQ(restrictlist4, &restrict_def4);
    // The 43 removed records join the 41 spare ones, so the free list again holds both blocks
    // whole.
    EXPECT_EQ(free_length(resfree4), 84);
}

TEST_F(RestrictTest, ExpiredEntriesGoOnTheFirstLookupPastThem) {
    add("10.0.0.0", "255.0.0.0", RES_NOQUERY);
    add("10.1.2.3", "255.255.255.255", RES_NOPEER, 0, 10);
    add("2001:db8::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", RES_NOPEER, 0, 10);
    struct Step {
        unsigned long now;
        uint16_t want4, want6;
        int len4;
    };
    // An entry with expiry 10 still applies at 9 and is gone at 10. The IPv4 lookup then drops it
    // and goes on to the 10/8 entry, while the IPv6 lookup reaches the default.
    const Step steps[] = {{0, RES_NOPEER, RES_NOPEER, 3},
                          {9, RES_NOPEER, RES_NOPEER, 3},
                          {10, RES_NOQUERY, 0, 2},
                          {11, RES_NOQUERY, 0, 2}};
    for (const Step& s : steps) {
        current_time = s.now;
        EXPECT_EQ(flags_for("10.1.2.3"), s.want4) << s.now;
        EXPECT_EQ(flags_for("2001:db8::1"), s.want6) << s.now;
        EXPECT_EQ(list_length(restrictlist4), s.len4) << s.now;
        // The IPv6 list has no counterpart to the 10/8 entry, so it is one shorter throughout.
        EXPECT_EQ(list_length(restrictlist6), s.len4 - 1) << s.now;
    }
    // A lookup that stops before an expired entry leaves it in place.
    add("10.0.0.1", "255.255.255.255", RES_NOPEER, 0, 5);
    add("10.200.0.0", "255.255.0.0", RES_NOTRAP);
    EXPECT_EQ(flags_for("10.200.1.1"), RES_NOTRAP);
    EXPECT_EQ(list_length(restrictlist4), 4);
    EXPECT_EQ(flags_for("10.0.0.2"), RES_NOQUERY);
    EXPECT_EQ(list_length(restrictlist4), 3);
}

TEST_F(RestrictTest, ExpiringRateLimitEntryReleasesTheMonitor) {
    add("10.1.2.3", "255.255.255.255", RES_LIMITED, 0, 10);
    EXPECT_EQ(mon_enabled, MON_BY_RESTRICT);
    current_time = 10;
    // Expiry has to do what a removal does: the lookup that drops the entry also lowers the count
    // and, at zero, turns the monitor off.
    EXPECT_EQ(flags_for("10.1.2.3"), 0);
    EXPECT_EQ(res_limited_refcnt, 0);
    EXPECT_EQ(mon_enabled, MON_OFF);
}

TEST_F(RestrictTest, SourceTemplate) {
    const sockaddr_u server = addr4("192.0.2.10", 123);
    restrict_source(&server, 0, 0); // no template yet
    EXPECT_EQ(list_length(restrictlist4), 1);

    // A null address and mask set the template instead of an entry. restrict_source later copies
    // its flags and match flags to each association's host entry.
    hack_restrict(RESTRICT_ADD_FLAGS, nullptr, nullptr, RESM_NTPPORT, RES_NOQUERY | RES_LIMITED, 0);
    EXPECT_EQ(restrict_source_enabled, 1);
    EXPECT_EQ(restrict_source_flags, RES_NOQUERY | RES_LIMITED);
    EXPECT_EQ(restrict_source_mflags, RESM_NTPPORT);
    EXPECT_EQ(list_length(restrictlist4), 1); // the template adds no entry

    // Wildcard, multicast and 127.127 reference clock addresses name no single remote host, so
    // they get no entry; the sum of 2 is the two defaults.
    for (const char* skip : {"0.0.0.0", "224.0.1.1", "127.127.1.0", "::", "ff05::1"}) {
        const sockaddr_u a = any_addr(skip, 123);
        restrict_source(&a, 0, 0);
    }
    EXPECT_EQ(list_length(restrictlist4) + list_length(restrictlist6), 2);

    restrict_source(&server, 0, 0);
    restrict_entry* host = find("192.0.2.10", "255.255.255.255", RESM_NTPPORT);
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->flags, RES_NOQUERY | RES_LIMITED);
    EXPECT_EQ(host->expire, 0u);
    EXPECT_EQ(res_limited_refcnt, 1);
    // The third argument is the expiry. An entry that does not expire is not turned into one that
    // does.
    restrict_source(&server, 0, 25); // covered by a permanent entry: nothing
    EXPECT_EQ(list_length(restrictlist4), 2);
    EXPECT_EQ(host->expire, 0u);

    restrict_source(&server, 1, 0); // farewell
    EXPECT_EQ(list_length(restrictlist4), 1);
    EXPECT_EQ(res_limited_refcnt, 0);

    // A pool candidate's expiring entry, replaced by a permanent one later.
    restrict_source(&server, 0, 9);
    host = find("192.0.2.10", "255.255.255.255", RESM_NTPPORT);
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->expire, 9u);
    // An expiring entry is not extended by a later expiring request; it keeps 9 rather than taking
    // 30.
    restrict_source(&server, 0, 30); // still covered: nothing
    EXPECT_EQ(host->expire, 9u);
    // Expiry 0 asks for a permanent entry, which takes the place of the expiring one. The list
    // length and the count show that it is not added beside it. The entry is looked up again
    // because the old pointer may refer to a removed record.
    restrict_source(&server, 0, 0);
    host = find("192.0.2.10", "255.255.255.255", RESM_NTPPORT);
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->expire, 0u);
    EXPECT_EQ(list_length(restrictlist4), 2);
    EXPECT_EQ(res_limited_refcnt, 1);

    const sockaddr_u server6 = addr6("2001:db8::10", 123);
    restrict_source(&server6, 0, 0);
    EXPECT_NE(find("2001:db8::10", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", RESM_NTPPORT),
              nullptr);
    restrict_source(&server6, 1, 0);
    EXPECT_EQ(restrictlist6, &restrict_def6);
}

TEST_F(RestrictTest, TracesWithDebug) {
    debug = 1;
    testing::internal::CaptureStdout();
    add("10.0.0.0", "255.0.0.0", RES_NOPEER, RESM_NTPPORT);
    const std::string out = testing::internal::GetCapturedStdout();
    // The trace prints the operation as a number and both flag words as eight hex digits: 00002000
    // is RESM_NTPPORT and 00000010 is RES_NOPEER.
    EXPECT_EQ(out, "restrict: op 1 addr 10.0.0.0 mask 255.0.0.0 mflags 00002000 flags 00000010\n");
}

TEST_F(RestrictTest, MissingMaskMeansHostAndForeignMaskIsRefused) {
    const sockaddr_u a = addr4("10.9.8.7");
    hack_restrict(RESTRICT_ADD_FLAGS, &a, nullptr, 0, RES_NOPEER, 0);
    EXPECT_NE(find("10.9.8.7", "255.255.255.255"), nullptr);

    const sockaddr_u m6 = addr6("ffff::");
    // An IPv6 mask with an IPv4 address changes neither list. Had it been taken as a host mask,
    // RES_IGNORE would have been added to the entry above.
    hack_restrict(RESTRICT_ADD_FLAGS, &a, &m6, 0, RES_IGNORE, 0);
    EXPECT_EQ(list_length(restrictlist4), 2);
    EXPECT_EQ(list_length(restrictlist6), 1);
    EXPECT_EQ(flags_for("10.9.8.7"), RES_NOPEER);
}

TEST_F(RestrictTest, MisuseIsAnAssertionFailure) {
    // The threadsafe style runs the test binary again for each death check, so the child starts
    // clean instead of being forked from the middle of this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const sockaddr_u a = addr4("10.0.0.1"), m = addr4("255.0.0.0");
    sockaddr_u unspec{};
    unspec.sa.sa_family = AF_UNSPEC;
    // 0 and 5 lie just outside the four operations. A null address is accepted for adding flags
    // with a null mask, where it sets the template; with a mask, or with another operation, it is
    // refused.
    EXPECT_DEATH(hack_restrict(0, &a, &m, 0, 0, 0), "REQUIRE");
    EXPECT_DEATH(hack_restrict(5, &a, &m, 0, 0, 0), "REQUIRE");
    EXPECT_DEATH(hack_restrict(RESTRICT_ADD_FLAGS, nullptr, &m, 0, 0, 0), "REQUIRE");
    EXPECT_DEATH(hack_restrict(RESTRICT_CLEAR_FLAGS, nullptr, nullptr, 0, 0, 0), "REQUIRE");
    EXPECT_DEATH(hack_restrict(RESTRICT_ADD_FLAGS, &unspec, &unspec, 0, 0, 0), "REQUIRE");
    // restrict_source has nothing to apply without a template, so one is set before the address
    // family is put to the test.
    hack_restrict(RESTRICT_ADD_FLAGS, nullptr, nullptr, 0, 0, 0);
    EXPECT_DEATH(restrict_source(&unspec, 0, 0), "REQUIRE");
}

} // namespace
