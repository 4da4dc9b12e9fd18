// The private server's configuration requests, all authenticated with the
// request key: associations, switches, restrictions, counters, keys, the
// request and control keys, traps and clock fudge values.
#include <gtest/gtest.h>

#include <string>

#include "../libquor/log_capture.h"
#include "ntp_restrict.h"
#include "refclock/refclock.h"
#include "request_test_support.h"

namespace {

using namespace reqtest;
using privtest::request;
using privtest::request_of;

// Each test sends signed configuration requests to the server code and then reads the server's own
// globals, since the answer to such a request carries little more than an error code. find() gives
// the matching view of the association list.
class ConfigRequest : public RequestTest {
  protected:
    // Encodes the items in the form that impl selects, signs the packet with the default key and
    // returns the error code of the answer. The sender is an IPv4 loopback address unless a test
    // passes another, which matters where the server goes by the sender's address family.
    template <typename Item>
    uint8_t change(uint8_t code, std::initializer_list<Item> items, uint8_t impl = IMPL_CURRENT,
                   const sockaddr_u& from = testaddr::addr4("127.0.0.2", 40000)) {
        return error_of(signed_req(request_of<Item>(code, items, impl)), from);
    }
    // Signs and sends a packet the caller has built, for item counts and item sizes that the typed
    // helper above does not produce, or for requests without items.
    uint8_t change_raw(std::vector<uint8_t> req) { return error_of(signed_req(std::move(req))); }
    // Looks up an association by text address and returns null when there is none. The port is
    // part of the lookup, so the NTP port is filled in before the search.
    static peer* find(const char* a) {
        const sockaddr_u s = testaddr::parse(a);
        sockaddr_u withport = s;
        // The port lives in a different member of the union for each family, and is kept in
        // network byte order.
        if (s.sa.sa_family == AF_INET)
            withport.sa4.sin_port = htons(123);
        else
            withport.sa6.sin6_port = htons(123);
        // Mode -1 does not tie the search to one mode: the same call finds the client and the
        // symmetric active associations made below.
        return findexistingpeer(&withport, nullptr, nullptr, -1, 0);
    }
};

// Builds a configuration item with the address in host byte order, so 0xc0000201 is 192.0.2.1. The
// poll limits 4 and 8 are fixed here and checked again on the association that results.
conf_peer conf(uint32_t addr, uint8_t flags = 0, uint8_t hmode = MODE_CLIENT, uint8_t version = 4) {
    conf_peer c;
    c.peeraddr = addr;
    c.hmode = hmode;
    c.version = version;
    c.minpoll = 4;
    c.maxpoll = 8;
    c.flags = flags;
    c.keyid = 0;
    return c;
}

// Refused items come first and one accepted item last, so a count of one association at the end
// also shows that no refused item left anything behind.
TEST_F(ConfigRequest, ConfigureAssociations) {
    struct Case {
        const char* what;
        conf_peer item;
        uint8_t error;
    };
    const Case cases[] = {
        {"loopback other than 127.0.0.1", conf(0x7f000005), INFO_ERR_FMT},
        {"reference clock without a driver", conf(0x7f7f1400), INFO_ERR_NODATA},
        {"mode 7", conf(0xc0000201, 0, MODE_PRIVATE), INFO_ERR_FMT},
        {"mode 0", conf(0xc0000201, 0, MODE_UNSPEC), INFO_ERR_FMT},
        {"version 0", conf(0xc0000201, 0, MODE_CLIENT, 0), INFO_ERR_FMT},
        {"version 5", conf(0xc0000201, 0, MODE_CLIENT, 5), INFO_ERR_FMT},
        {"127.0.0.1", conf(0x7f000001), INFO_OKAY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(change<conf_peer>(REQ_CONFIG, {c.item}), c.error);
    }
    EXPECT_NE(find("127.0.0.1"), nullptr);
    EXPECT_EQ(find("127.0.0.5"), nullptr);
    EXPECT_EQ(peer_associations, 1);

    // Flags, mode, polls and key as asked.
    EXPECT_EQ(
        change<conf_peer>(
            REQ_CONFIG, {conf(0xc0000201, CONF_FLAG_PREFER | CONF_FLAG_IBURST | 0x01 | 0x10 | 0x40,
                              MODE_ACTIVE, 3)}),
        INFO_OKAY);
    // The pointer is checked with ASSERT because the lines below read through it.
    const peer* p = find("192.0.2.1");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->hmode, MODE_ACTIVE);
    EXPECT_EQ(p->version, 3);
    EXPECT_EQ(p->minpoll, 4);
    EXPECT_EQ(p->maxpoll, 8);
    // The mask includes FLAG_BURST although the request did not name it, so the comparison also
    // proves that it stayed clear. FLAG_CONFIG is expected although no named request flag asks for
    // it.
    EXPECT_EQ(p->assoc_flags & (FLAG_CONFIG | FLAG_PREFER | FLAG_IBURST | FLAG_BURST),
              FLAG_CONFIG | FLAG_PREFER | FLAG_IBURST);
}

TEST_F(ConfigRequest, ConfigureInAllThreeItemSizes) {
    // The old form (IPv4 only), the current form with an IPv6 address, and
    // the old configuration item of 16 octets, whose missing fields read
    // as zero.
    EXPECT_EQ(change<conf_peer>(REQ_CONFIG, {conf(0xc0000201)}, IMPL_OLD), INFO_OKAY);
    // The IPv4 address stays 0 because is_ipv6 makes the server read peeraddr6 instead.
    conf_peer six = conf(0);
    six.is_ipv6 = 1;
    const sockaddr_u a6 = testaddr::parse("2001:db8::1");
    // The 16 octets are copied as they stand, in network order, with no conversion to host order.
    std::memcpy(six.peeraddr6.data(), &a6.sa6.sin6_addr, 16);
    EXPECT_EQ(change<conf_peer>(REQ_CONFIG, {six}), INFO_OKAY);
    // The encoder is given room for a whole current item. The result is then cut to its first 16
    // octets, which works because the old item is the leading part of the current one.
    std::vector<uint8_t> v1(conf_peer::size);
    priv_encode(conf(0xc0000203), priv_form::current, v1);
    v1.resize(CONF_PEER_V1_LEN);
    EXPECT_EQ(change_raw(request(REQ_CONFIG, IMPL_CURRENT, 1, CONF_PEER_V1_LEN, v1)), INFO_OKAY);
    EXPECT_NE(find("192.0.2.1"), nullptr);
    EXPECT_NE(find("2001:db8::1"), nullptr);
    EXPECT_NE(find("192.0.2.3"), nullptr);
    // In the old form is_ipv6 is not there: the same item names 0.0.0.0.
    EXPECT_EQ(find("0.0.0.0"), nullptr);
}

// Configuration applies its items one by one and stops at the first failure without undoing
// earlier ones. Unconfiguring and restricting, tested below, check the whole request before they
// change anything.
TEST_F(ConfigRequest, AFailingItemKeepsTheAssociationsBeforeIt) {
    EXPECT_EQ(change<conf_peer>(REQ_CONFIG, {conf(0xc0000201)}), INFO_OKAY);
    // Two items in one request fit only as old 16-octet ones.
    std::vector<uint8_t> two(2 * CONF_PEER_V1_LEN);
    // One full-size buffer serves both items in turn; only its first 16 octets are copied into the
    // request each time.
    std::vector<uint8_t> one(conf_peer::size);
    priv_encode(conf(0xc0000202), priv_form::current, one);
    std::copy_n(one.begin(), CONF_PEER_V1_LEN, two.begin());
    priv_encode(conf(0xc0000201), priv_form::current, one); // already there
    // The second item begins at octet 16, directly after the first, as the item size given in the
    // request says.
    std::copy_n(one.begin(), CONF_PEER_V1_LEN, two.begin() + CONF_PEER_V1_LEN);
    EXPECT_EQ(change_raw(request(REQ_CONFIG, IMPL_CURRENT, 2, CONF_PEER_V1_LEN, two)),
              INFO_ERR_NODATA);
    EXPECT_NE(find("192.0.2.2"), nullptr);
    // One association from the first request and one from the good item of the second make 2; the
    // duplicate added nothing.
    EXPECT_EQ(peer_associations, 2);
}

// Removal works in two passes: the first looks for a configured association for each item and
// refuses the request if one is missing, the second removes. A caller therefore never gets a
// half-done removal along with this error.
TEST_F(ConfigRequest, UnconfigureTestsEveryItemFirst) {
    ASSERT_NE(client("192.0.2.1"), nullptr);
    ASSERT_NE(client("192.0.2.2"), nullptr);
    // An association that was not configured does not count.
    const sockaddr_u eph = testaddr::addr4("192.0.2.3", 123);
    // Made with no flags, so it lacks FLAG_CONFIG, unlike the associations client() makes.
    ASSERT_NE(newpeer(&eph, nullptr, nullptr, MODE_PASSIVE, 4, 0, 0, 0, MDF_UCAST, 0, 0, nullptr),
              nullptr);
    EXPECT_EQ(change<unpeer_item>(REQ_UNCONFIG, {{0xc0000201}, {0xc0000209}}), INFO_ERR_NODATA);
    // Here the address does exist, and the refusal rests on the association not being configured.
    EXPECT_EQ(change<unpeer_item>(REQ_UNCONFIG, {{0xc0000203}}), INFO_ERR_NODATA);
    EXPECT_EQ(peer_associations, 3);

    // The same address twice: the second finds it gone and is skipped.
    EXPECT_EQ(change<unpeer_item>(REQ_UNCONFIG, {{0xc0000201}, {0xc0000201}}, IMPL_OLD), INFO_OKAY);
    EXPECT_EQ(find("192.0.2.1"), nullptr);
    EXPECT_NE(find("192.0.2.2"), nullptr);
    // Three associations less one: naming the address twice passes the first pass twice but
    // removes a single association.
    EXPECT_EQ(peer_associations, 2);
}

// Set and clear requests carry a bit mask: the bits named are changed and the others keep their
// state. An unknown bit or a second item refuses the whole request.
TEST_F(ConfigRequest, SystemSwitches) {
    LogCapture log;
    EXPECT_EQ(change<sys_flags_item>(REQ_SET_SYS_FLAG, {{0x100}}), INFO_ERR_FMT);
    EXPECT_TRUE(log.contains("setclr_flags: extra flags: 0x100"));
    // Both items hold bits that are valid alone, so it is their number that is refused.
    EXPECT_EQ(change<sys_flags_item>(REQ_SET_SYS_FLAG, {{0x01}, {0x40}}), INFO_ERR_FMT);
    EXPECT_TRUE(log.contains("setclr_flags: err_nitems > 1"));
    // Still 0, so the first item of the refused pair was not applied.
    EXPECT_EQ(sys_bclient, 0);

    // 0x41 is 0x01 and 0x40 together, which turn on sys_bclient and sys_authenticate.
    EXPECT_EQ(change<sys_flags_item>(REQ_SET_SYS_FLAG, {{0x41}}), INFO_OKAY);
    EXPECT_EQ(sys_bclient, 1);
    EXPECT_EQ(sys_authenticate, 1);
    EXPECT_EQ(change<sys_flags_item>(REQ_SET_SYS_FLAG, {{SYS_FLAG_CAL | SYS_FLAG_FILEGEN}}),
              INFO_OKAY);
    EXPECT_EQ(cal_enable, 1);
    EXPECT_EQ(stats_control, 1);
    EXPECT_EQ(change<sys_flags_item>(REQ_CLR_SYS_FLAG, {{0x41 | SYS_FLAG_NTP}}), INFO_OKAY);
    EXPECT_EQ(sys_bclient, 0);
    EXPECT_EQ(sys_authenticate, 0);
    EXPECT_EQ(ntp_enable, 0);
    // Set earlier and not named in the clear request, so it must remain on.
    EXPECT_EQ(cal_enable, 1);
}

// Builds an IPv4 restriction with address and mask in host byte order. The match flags default to
// 0, which leaves the source port out of the match.
restrict_conf_item res(uint32_t addr, uint32_t mask, uint16_t flags, uint16_t mflags = 0) {
    restrict_conf_item r;
    r.addr = addr;
    r.mask = mask;
    r.flags = flags;
    r.mflags = mflags;
    return r;
}

// Covers validation first, then the effect of the accepted entries as seen through restrictions(),
// and last their removal. Later steps depend on the entries that the table of cases adds.
TEST_F(ConfigRequest, Restrictions) {
    // The address is left at its default and the mask is all ones: network 0 is accepted only with
    // a mask of 0, where it means the default entry.
    restrict_conf_item zero6;
    zero6.is_ipv6 = 1;
    zero6.mask6.fill(0xff);
    struct Case {
        const char* what;
        restrict_conf_item item;
        const char* bad; // logged bits, or none when accepted
    };
    const Case cases[] = {
        {"ntpport match flag", res(0xc0000200, 0xffffff00, RES_NOQUERY, RESM_NTPPORT), nullptr},
        {"interface match flag", res(0xc0000200, 0xffffff00, RES_NOQUERY, RESM_INTERFACE), "0x1"},
        {"access flag above nomrulist", res(0xc0000200, 0xffffff00, 0x4000), "0x2"},
        {"network 0 with a mask", res(0, 0xffffff00, RES_NOQUERY), "0x8"},
        {"IPv6 network 0 with a mask", zero6, "0x4"},
        {"default entry", res(0, 0, RES_KOD), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        init_log_limits(); // each its own first line
        LogCapture log;
        EXPECT_EQ(change<restrict_conf_item>(REQ_RESADDFLAGS, {c.item}),
                  c.bad ? INFO_ERR_FMT : INFO_OKAY);
        if (c.bad) {
            EXPECT_TRUE(log.contains(std::string("do_restrict: bad = ") + c.bad));
        }
    }
    const sockaddr_u host = testaddr::addr4("192.0.2.9", 4000);
    const sockaddr_u ntp_host = testaddr::addr4("192.0.2.9", 123);
    EXPECT_EQ(restrictions(&ntp_host) & RES_NOQUERY, RES_NOQUERY);
    EXPECT_EQ(restrictions(&host) & RES_NOQUERY, 0);
    EXPECT_EQ(restrictions(&host) & RES_KOD, RES_KOD);

    // A bad item anywhere changes nothing.
    EXPECT_EQ(change<restrict_conf_item>(REQ_RESADDFLAGS,
                                         {res(0xc0000300, 0xffffff00, RES_NOTRAP), res(0, 1, 0)}),
              INFO_ERR_FMT);
    const sockaddr_u other = testaddr::addr4("192.0.3.1");
    EXPECT_EQ(restrictions(&other) & RES_NOTRAP, 0);

    // Taking flags away edits the entry in place; the default entry itself is not removed.
    EXPECT_EQ(change<restrict_conf_item>(REQ_RESSUBFLAGS, {res(0, 0, RES_KOD)}), INFO_OKAY);
    EXPECT_EQ(restrictions(&host) & RES_KOD, 0);
    // The entry to remove is named by address, mask and match flag, just as it was added.
    EXPECT_EQ(change<restrict_conf_item>(REQ_UNRESTRICT,
                                         {res(0xc0000200, 0xffffff00, RES_NOQUERY, RESM_NTPPORT)}),
              INFO_OKAY);
    EXPECT_EQ(restrictions(&ntp_host) & RES_NOQUERY, 0);
}

// The mask selects groups of counters, and each group has its own time of last reset. The first
// good request resets two groups and must leave the others alone; the second resets all.
TEST_F(ConfigRequest, ResetCounters) {
    LogCapture log;
    EXPECT_EQ(change<reset_flags_item>(REQ_RESET_STATS, {{0x80}}), INFO_ERR_FMT);
    EXPECT_TRUE(log.contains("reset_stats: reset leaves 0x80"));
    EXPECT_EQ(change<reset_flags_item>(REQ_RESET_STATS, {{1}, {2}}), INFO_ERR_FMT);
    EXPECT_TRUE(log.contains("reset_stats: err_nitems > 1"));

    peer* p = client("192.0.2.1");
    ASSERT_NE(p, nullptr);
    // Counters from different groups get different nonzero values, so a failure shows which one
    // was touched.
    p->sent = 5;
    packets_received = 6;
    sys_received = 7;
    peer_allocations = 8;
    timer_xmtcalls = 9;
    authencryptions = 10;
    numctlreq = 11;
    // The reset times are expected to take this value.
    current_time = 2000;
    EXPECT_EQ(change<reset_flags_item>(REQ_RESET_STATS, {{RESET_FLAG_SYS | RESET_FLAG_AUTH}}),
              INFO_OKAY);
    EXPECT_EQ(sys_received, 0u);
    EXPECT_EQ(sys_stattime, 2000u);
    EXPECT_EQ(auth_timereset, 2000u);
    // The association and packet counters belong to groups that were not named.
    EXPECT_EQ(p->sent, 5u);
    EXPECT_EQ(packets_received, 6u);

    EXPECT_EQ(change<reset_flags_item>(REQ_RESET_STATS, {{RESET_ALLFLAGS}}), INFO_OKAY);
    EXPECT_EQ(p->sent, 0u);
    EXPECT_EQ(packets_received, 0u);
    EXPECT_EQ(peer_allocations, 0u);
    EXPECT_EQ(timer_xmtcalls, 0u);
    EXPECT_EQ(timer_timereset, 2000u);
}

TEST_F(ConfigRequest, ResetPeers) {
    peer* p = client("192.0.2.1");
    ASSERT_NE(p, nullptr);
    p->sent = 5;
    p->badauth = 6;
    current_time = 3000;
    EXPECT_EQ(change<unpeer_item>(REQ_RESET_PEER, {{0xc0000201}, {0xc0000202}}), INFO_ERR_NODATA);
    EXPECT_EQ(p->sent, 5u);
    EXPECT_EQ(change<unpeer_item>(REQ_RESET_PEER, {{0xc0000201}}, IMPL_OLD), INFO_OKAY);
    EXPECT_EQ(p->sent, 0u);
    EXPECT_EQ(p->badauth, 0u);
    EXPECT_EQ(p->timereset, 3000u);
}

// Trust requests take a list of keys, whereas the control and request keys are single values and a
// second item is an error. The order matters, since changing the request key changes which
// signature the later requests need.
TEST_F(ConfigRequest, Keys) {
    EXPECT_FALSE(authistrusted(40));
    EXPECT_EQ(change<key_item>(REQ_TRUSTKEY, {{40}, {41}}), INFO_OKAY);
    EXPECT_TRUE(authistrusted(40));
    EXPECT_TRUE(authistrusted(41));
    EXPECT_EQ(change<key_item>(REQ_UNTRUSTKEY, {{41}}), INFO_OKAY);
    EXPECT_FALSE(authistrusted(41));

    LogCapture log;
    EXPECT_EQ(change<key_item>(REQ_CONTROL_KEY, {{1}, {2}}), INFO_ERR_FMT);
    EXPECT_TRUE(log.contains("set_control_keyid: err_nitems > 1"));
    EXPECT_EQ(change<key_item>(REQ_REQUEST_KEY, {{1}, {2}}), INFO_ERR_FMT);
    EXPECT_TRUE(log.contains("set_request_keyid: err_nitems > 1"));
    EXPECT_EQ(change<key_item>(REQ_CONTROL_KEY, {{kOtherKey}}), INFO_OKAY);
    EXPECT_EQ(ctl_auth_keyid, kOtherKey);

    // The new request key holds from the next request on.
    EXPECT_EQ(change<key_item>(REQ_REQUEST_KEY, {{kOtherKey}}), INFO_OKAY);
    EXPECT_EQ(info_auth_keyid, kOtherKey);
    // change() still signs with the old key, so even the request to put that key back fails
    // authentication and changes nothing.
    EXPECT_EQ(change<key_item>(REQ_REQUEST_KEY, {{kRequestKey}}), INFO_ERR_AUTH);
    // Signed explicitly with the key now in force. Without this step the signed request at the end
    // of the test would be refused.
    EXPECT_EQ(
        error_of(signed_req(request_of<key_item>(REQ_REQUEST_KEY, {{kRequestKey}}), kOtherKey)),
        INFO_OKAY);
    EXPECT_EQ(info_auth_keyid, kRequestKey);
    ctl_auth_keyid = 0;

    EXPECT_EQ(change_raw(request(REQ_REREAD_KEYS)), INFO_OKAY);
}

// The requests that read one item refuse none as a format error, and
// change nothing; an empty request key would refuse every later request.
TEST_F(ConfigRequest, SingleItemRequestsWithNoItemAreRefused) {
    // Pairs each empty request with the start of its log line. Set and clear forms share a name
    // there.
    const struct {
        std::vector<uint8_t> req;
        const char* logged;
    } rows[] = {
        {request_of<sys_flags_item>(REQ_SET_SYS_FLAG, {}), "setclr_flags"},
        {request_of<sys_flags_item>(REQ_CLR_SYS_FLAG, {}), "setclr_flags"},
        {request_of<reset_flags_item>(REQ_RESET_STATS, {}), "reset_stats"},
        {request_of<trap_conf_item>(REQ_ADD_TRAP, {}), "do_setclr_trap"},
        {request_of<trap_conf_item>(REQ_CLR_TRAP, {}), "do_setclr_trap"},
        {request_of<key_item>(REQ_REQUEST_KEY, {}), "set_request_keyid"},
        {request_of<key_item>(REQ_CONTROL_KEY, {}), "set_control_keyid"},
    };
    // Nonzero values, so that a handler acting on a missing item as if it were zero would be
    // noticed.
    ctl_auth_keyid = kOtherKey;
    sys_bclient = 1;
    sys_received = 7;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.logged);
        init_log_limits(); // set and clear share their line's limit
        LogCapture log;
        EXPECT_EQ(change_raw(row.req), INFO_ERR_FMT);
        EXPECT_TRUE(log.contains(std::string(row.logged) + ": err_nitems == 0")) << log.text();
        // Checked in each round because the next round is signed with this key.
        EXPECT_EQ(info_auth_keyid, kRequestKey);
        EXPECT_EQ(ctl_auth_keyid, kOtherKey);
        EXPECT_EQ(sys_bclient, 1);
        EXPECT_EQ(sys_received, 7u);
    }
    EXPECT_EQ(num_ctl_traps, 0);
    // The request key still holds: configuration goes on.
    EXPECT_EQ(change<sys_flags_item>(REQ_CLR_SYS_FLAG, {{0x01}}), INFO_OKAY);
    EXPECT_EQ(sys_bclient, 0);
    ctl_auth_keyid = 0;
}

TEST_F(ConfigRequest, TrapsWithoutAnEndpoint) {
    LogCapture log;
    EXPECT_EQ(change<trap_conf_item>(REQ_ADD_TRAP, {{}, {}}), INFO_ERR_FMT);
    EXPECT_TRUE(log.contains("do_setclr_trap: err_nitems > 1"));
    // A local address no endpoint has.
    trap_conf_item t;
    t.local_address = 0xc0000264;
    t.trap_address = 0xc0000232;
    EXPECT_EQ(change<trap_conf_item>(REQ_ADD_TRAP, {t}), INFO_ERR_NODATA);
    EXPECT_EQ(change<trap_conf_item>(REQ_CLR_TRAP, {t}), INFO_ERR_NODATA);
}

// An item with no local address uses the wildcard endpoint, which the test has to create and
// publish in any_interface first.
TEST_F(ConfigRequest, SetAndClearATrap) {
    endpt* wild = new_interface(nullptr);
    wild->sin = testaddr::addr4("0.0.0.0", 123);
    wild->family = AF_INET;
    wild->flags = EP_UP | EP_WILDCARD;
    add_interface(wild);
    any_interface = wild;
    // The trap count below is expected to be exactly 1, so the trap state is set up afresh here.
    init_control();

    trap_conf_item t;
    t.trap_address = 0xc0000232; // 192.0.2.50, the default port
    EXPECT_EQ(change<trap_conf_item>(REQ_ADD_TRAP, {t}, IMPL_OLD), INFO_OKAY);
    ASSERT_EQ(num_ctl_traps, 1);
    const sockaddr_u receiver = testaddr::addr4("192.0.2.50", 18447);
    // A trap is found by receiver and endpoint together. The port was left unset in the item, so
    // 18447 is the default that the server filled in.
    const ctl_trap* tr = ctlfindtrap(&receiver, wild);
    ASSERT_NE(tr, nullptr);
    EXPECT_EQ(tr->tr_localaddr, wild);
    EXPECT_TRUE(tr->tr_flags & TRAP_CONFIGURED);
    EXPECT_EQ(tr->tr_version, 2); // the request's

    const auto r = ask(request(REQ_TRAPS));
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(r[0].nitems(), 1u);
    EXPECT_EQ(r[0].item_as<trap_info_item>(0).trap_port, 18447);
    // The wildcard endpoint is reported as address 0.
    EXPECT_EQ(r[0].item_as<trap_info_item>(0).local_address, 0u);

    // Added in the old form and cleared in the current one: both name the same trap.
    EXPECT_EQ(change<trap_conf_item>(REQ_CLR_TRAP, {t}), INFO_OKAY);
    EXPECT_EQ(num_ctl_traps, 0);
    EXPECT_EQ(change<trap_conf_item>(REQ_CLR_TRAP, {t}), INFO_ERR_NODATA);
    init_control();
}

TEST_F(ConfigRequest, AnIPv6SenderSetsTrapsFromTheIPv6Wildcard) {
    endpt* wild6 = new_interface(nullptr);
    wild6->sin = testaddr::parse("::");
    wild6->family = AF_INET6;
    wild6->flags = EP_UP | EP_WILDCARD;
    add_interface(wild6);
    any6_interface = wild6;
    init_control();

    trap_conf_item t;
    t.is_ipv6 = 1; // not read: the sender's family decides
    const sockaddr_u want = testaddr::addr6("2001:db8::50", 18447);
    std::memcpy(t.trap_address6.data(), &want.sa6.sin6_addr, 16);
    // The sender ::1 is what selects trap_address6 and the IPv6 wildcard endpoint; the default
    // IPv4 sender would not do here.
    EXPECT_EQ(
        change<trap_conf_item>(REQ_ADD_TRAP, {t}, IMPL_CURRENT, testaddr::addr6("::1", 40000)),
        INFO_OKAY);
    const ctl_trap* tr = ctlfindtrap(&want, wild6);
    ASSERT_NE(tr, nullptr);
    EXPECT_EQ(tr->tr_localaddr, wild6);
    init_control();
}

TEST_F(ConfigRequest, FudgeNeedsAClock) {
    const clock_fudge_item f{0x7f7f1400, FUDGE_TIME1, lfp{0, 0x80000000}, 0};
    EXPECT_EQ(change<clock_fudge_item>(REQ_SET_CLKFUDGE, {f}), INFO_ERR_NODATA);
    // An association exists for this address, but it is an ordinary server, so having an
    // association is not enough.
    const clock_fudge_item not_a_clock{0xc0000201, 6, lfp{}, 0};
    ASSERT_NE(client("192.0.2.1"), nullptr);
    EXPECT_EQ(change<clock_fudge_item>(REQ_SET_CLKFUDGE, {not_a_clock}), INFO_ERR_NODATA);
}

TEST_F(ConfigRequest, FudgeSetsTheClocksValues) {
    peer* p = client("127.127.1.0"); // the local clock
    ASSERT_NE(p, nullptr);
    // 0x7f7f0100 is 127.127.1.0. An lfp is a signed 32.32 number, so {0xffffffff, 0xc0000000} is
    // -1 + 0.75 = -0.25 s. The flags value 0x5 is 1 + 4, the first and third clock flags.
    const clock_fudge_item items[] = {
        {0x7f7f0100, FUDGE_TIME2, lfp{0xffffffff, 0xc0000000}, 0},
        {0x7f7f0100, FUDGE_VAL1, lfp{}, 3},
        {0x7f7f0100, FUDGE_VAL2, lfp{}, 0x47505300}, // "GPS"
        {0x7f7f0100, FUDGE_FLAGS, lfp{}, 0x5},
    };
    for (const clock_fudge_item& f : items)
        EXPECT_EQ(change<clock_fudge_item>(REQ_SET_CLKFUDGE, {f}), INFO_OKAY) << f.which;
    clock_stat out{};
    // With no input block the call only reads the clock's present values into out.
    refclock_control(&p->srcadr, nullptr, &out);
    EXPECT_EQ(out.fudgetime2, -0.25);
    EXPECT_EQ(out.fudgeval1, 3);
    // For the local clock the first value also becomes the stratum, and the second the reference
    // id.
    EXPECT_EQ(p->stratum, 3);
    // Four octets are compared, so the NUL that ends the literal counts as well.
    EXPECT_EQ(std::memcmp(&out.fudgeval2, "GPS", 4), 0);
    EXPECT_EQ(std::memcmp(&p->refid, "GPS", 4), 0);
    EXPECT_EQ(out.flags, CLK_FLAG1 | CLK_FLAG3);
}

} // namespace
