// Autokey over broadcast, through the protocol's own transmit and receive
// paths: a broadcast server association sends its autokey values and its
// association response in turn with keys of cookie 0, a client association
// mobilized by the association response completes its exchange with the
// server in client requests and replies, and then follows the broadcasts
// through the server's key list, lost packets included. An error field in
// a broadcast, which anyone can send with a valid MAC since the cookie is
// 0, restarts the client at most once a minute.
#include <cstring>

#include "autokey_test_support.h"
#include "ntp_io.h"
#include "ntp_monitor.h"
#include "ntp_proto.h"
#include "ntp_proto_xmit.h"
#include "ntp_restrict.h"
#include "proto_test_support.h"
#include "quor/recvbuff.h"
#include "quor/wire_bytes.h"

namespace {

using namespace aktest;
using prototest::catch_send;
using prototest::sent;

constexpr const char* SERVER = "10.1.0.1";
constexpr const char* CLIENT = "10.1.0.2";
constexpr const char* BROADCAST = "10.1.0.255";

uint32_t first_field_word(const std::vector<uint8_t>& pkt) {
    return pkt.size() >= LEN_PKT_NOMAC + 4 ? get_be32(pkt, LEN_PKT_NOMAC) : 0;
}

constexpr std::size_t SESSION_MAC_LEN = 20; // key ID and MD5 digest

keyid_t mac_keyid(const std::vector<uint8_t>& pkt) {
    return get_be32(pkt, pkt.size() - SESSION_MAC_LEN);
}

class Broadcast : public AutokeyTest {
  public:
    ticking_clock tick{NOW_UNIX + 1000};
    interface server_ep = prototest::test_endpoint(SERVER, 123, -1, EP_UP | EP_BROADCAST);
    interface client_ep = prototest::test_endpoint(CLIENT, 123, -1, EP_UP | EP_BROADCAST);
    peer* server = nullptr; // the broadcast server association
    recvbuf rb{};

    void SetUp() override {
        AutokeyTest::SetUp();
        set_clock_iface(&tick);
        prototest::reset_receive_path();
        server_ep.bcast = client_ep.bcast = testaddr::addr4(BROADCAST, 123);
        set_up_host_s();
        if (HasFatalFailure()) return;
        sent.clear();
        proto_sendpkt = catch_send;
        sys_bclient = 1;
        sys_bdelay = 0;
        sys_authenticate = 1;
        sys_stratum = 2;
        current_time = 1000;
        const sockaddr_u bcast = testaddr::addr4(BROADCAST, 123);
        server = newpeer(&bcast, nullptr, &server_ep, MODE_BROADCAST, 4, 6, 6,
                         FLAG_CONFIG | FLAG_SKEY, MDF_BCAST, 0, 0, nullptr);
        ASSERT_NE(server, nullptr);
        // (The endpoint is none of the daemon's list, where a broadcast
        // association would look for one.)
        set_peerdstadr(server, &server_ep);
    }
    void TearDown() override {
        while (peer_list != nullptr)
            unpeer(peer_list);
        proto_sendpkt = sendpkt;
        init_endpoints();
        init_restrict();
        init_mon();
        sys_bclient = 0;
        sys_bdelay = 0;
        sys_stratum = STRATUM_UNSPEC;
        set_clock_iface(&clk);
        AutokeyTest::TearDown();
    }

    // What the association sends next.
    std::vector<uint8_t> transmit(peer* p) {
        sent.clear();
        peer_xmit(p);
        EXPECT_EQ(sent.size(), 1U);
        return sent.empty() ? std::vector<uint8_t>{} : sent[0].data;
    }
    // The datagram as received from FROM on the endpoint; what it made
    // reception send.
    std::vector<prototest::Sent> deliver(const std::vector<uint8_t>& data, const char* from,
                                         interface& to) {
        sent.clear();
        rb = recvbuf{};
        rb.recv_srcadr = testaddr::addr4(from, 123);
        rb.dstadr = &to;
        get_systime(&rb.recv_time);
        rb.recv_length = static_cast<int>(data.size());
        std::memcpy(rb.recv_buffer, data.data(), data.size());
        receive(&rb);
        return sent;
    }
    // The broadcast client association, or none; bound to the client's
    // endpoint, which is none of the daemon's list where a new association
    // would look for one.
    peer* client() {
        for (peer* p = peer_list; p != nullptr; p = p->next) {
            if (!(p->cast_flags & MDF_BCLNT)) continue;
            if (p->dstadr == nullptr) set_peerdstadr(p, &client_ep);
            return p;
        }
        return nullptr;
    }
    // One request of the client and the server's reply to it.
    void round_trip(peer* c) {
        const std::vector<uint8_t> request = transmit(c);
        const std::vector<prototest::Sent> replies = deliver(request, CLIENT, server_ep);
        ASSERT_EQ(replies.size(), 1U) << std::hex << first_field_word(request);
        deliver(replies[0].data, SERVER, client_ep);
    }
    // The broadcasts until the client association exists and its exchange
    // with the server is complete.
    peer* associated_client() {
        deliver(transmit(server), SERVER, client_ep); // the autokey values
        deliver(transmit(server), SERVER, client_ep); // the association response
        peer* c = client();
        if (c == nullptr) return nullptr;
        for (int round = 0; round < 12 && choose_autokey_msg(c).code != 0; ++round)
            round_trip(c);
        // The volley ends once the server is also fit, which takes more
        // samples than the exchange: the client listens from now on.
        c->hmode = MODE_BCLIENT;
        return c;
    }
    std::string all_lines() const {
        std::string all;
        for (const std::string& l : stats_lines())
            all += l + "\n";
        return all;
    }
};

TEST_F(Broadcast, ServerSendsItsValuesAndTheClientCompletesItsExchange) {
    // The first broadcast: a key list made with cookie 0, its autokey
    // values signed and sent unsolicited under the server's own ID. No
    // client association comes of it.
    std::vector<uint8_t> b = transmit(server);
    ASSERT_FALSE(b.empty());
    EXPECT_EQ(b[0] & 7, MODE_BROADCAST);
    EXPECT_EQ(first_field_word(b) >> 16, (CRYPTO_AUTO | CRYPTO_RESP) >> 16);
    EXPECT_EQ(get_be32(b, LEN_PKT_NOMAC + FIELD_ASSOCID), server->associd);
    const keyid_t first = mac_keyid(b);
    EXPECT_EQ(first, server->keylist[server->keynumber]);
    EXPECT_EQ(
        session_key(&server_ep.sin, &server->srcadr, server->keylist[server->keynumber - 1], 0, 0),
        first);
    deliver(b, SERVER, client_ep);
    EXPECT_EQ(client(), nullptr);
    EXPECT_EQ(sys_declined, 1UL);

    // The next one carries the association response, which mobilizes a
    // client in its volley: it knows the server's name and ID, and has no
    // autokey values yet (only a server reply would give it those at once).
    b = transmit(server);
    EXPECT_EQ(first_field_word(b) >> 16, CRYPTO_ASSOC_RESP >> 16);
    deliver(b, SERVER, client_ep);
    peer* c = client();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->hmode, MODE_CLIENT);
    EXPECT_EQ(c->assoc, server->associd);
    EXPECT_STREQ(c->subject, "S");
    EXPECT_EQ(c->crypto & AK_PEER_AUTO, 0U);

    // Client requests and server replies: certificate, cookie, the
    // broadcast server's autokey values asked for by its ID, signature.
    for (int round = 0; round < 12 && choose_autokey_msg(c).code != 0; ++round)
        round_trip(c);
    EXPECT_EQ(c->crypto & AK_PEER_FLAGS, AK_PEER_FLAGS);
    autokey_data theirs{}, ours{};
    ASSERT_TRUE(autokey_data_of(server->sndval, theirs));
    ASSERT_TRUE(autokey_data_of(c->recval, ours));
    EXPECT_EQ(ours.key_id, theirs.key_id);
    EXPECT_EQ(c->pkeyid, theirs.key_id);
    const std::string all = all_lines();
    for (const char* what : {"assoc ", "cert S S", "cook ", "auto seq ", "sign S S"})
        EXPECT_NE(all.find(what), std::string::npos) << what << "\n" << all;
}

// A client that would only listen (a delay configured, no volley) cannot
// make the two-way exchange: the association response mobilizes nothing.
TEST_F(Broadcast, NoClientWithoutItsVolley) {
    sys_bdelay = 0.004;
    deliver(transmit(server), SERVER, client_ep);
    deliver(transmit(server), SERVER, client_ep);
    EXPECT_EQ(client(), nullptr);
    EXPECT_EQ(sys_declined, 1UL);
    EXPECT_EQ(sys_restricted, 1UL);
}

// After the exchange each broadcast's key leads through the server's list,
// hashed with cookie 0 between the server's address and the broadcast
// address, to the key of the last one heard or to the autokey values; a
// lost broadcast only takes one hash more.
TEST_F(Broadcast, ClientFollowsTheKeyListAcrossLostBroadcasts) {
    peer* c = associated_client();
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->crypto & AK_PEER_FLAGS, AK_PEER_FLAGS);
    struct row {
        const char* what;
        bool heard;
    };
    const row rows[] = {{"three keys below the values", true},
                        {"the next key", true},
                        {"lost", false},
                        {"lost too", false},
                        {"three keys below the last heard", true}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::vector<uint8_t> b = transmit(server);
        if (!r.heard) continue;
        const unsigned long events = c->num_events;
        deliver(b, SERVER, client_ep);
        ASSERT_EQ(client(), c);
        EXPECT_EQ(c->pkeyid, mac_keyid(b));
        EXPECT_EQ(c->crypto & AK_PEER_AUTO, AK_PEER_AUTO);
        EXPECT_EQ(c->flash & PKT_TEST_AUTOKEY, 0U);
        EXPECT_EQ(c->num_events, events) << "a keylist event";
    }
}

// An error field in a broadcast, which anyone can send with a valid MAC,
// restarts a broadcast client at most once a minute from its
// mobilization: earlier ones are dropped and the client keeps its state;
// a restart demobilizes it, and the next association response brings a
// new client with a minute of its own.
TEST_F(Broadcast, ErrorFieldsRestartTheClientAtMostOnceAMinute) {
    peer* c = associated_client(); // mobilized at 1000
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->crypto & AK_PEER_FLAGS, AK_PEER_FLAGS);
    // A forged broadcast: any key ID, a MAC with its cookie-0 session key,
    // an autokey response with the error bit under the server's ID.
    auto forged = [&] {
        std::vector<uint8_t> b = transmit(server);
        b.resize(LEN_PKT_NOMAC + 8);
        put_be32(b, LEN_PKT_NOMAC, CRYPTO_AUTO | CRYPTO_RESP | CRYPTO_ERROR | 8);
        put_be32(b, LEN_PKT_NOMAC + FIELD_ASSOCID, server->associd);
        const keyid_t key = 0x5eed0000 + static_cast<keyid_t>(b[47]);
        session_key(&server_ep.sin, &server->srcadr, key, 0, 2);
        b.resize(b.size() + MAX_MAC_LEN);
        const std::size_t mac = authencrypt(key, b, LEN_PKT_NOMAC + 8);
        b.resize(LEN_PKT_NOMAC + 8 + mac);
        return b;
    };
    struct row {
        const char* what;
        unsigned long now;
        bool kept;
    };
    const row rows[] = {{"ten seconds after it came", 1010, true},
                        {"59 seconds after", 1059, true},
                        {"a minute after", 1060, false}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        current_time = r.now;
        const uint32_t status = c->crypto;
        deliver(forged(), SERVER, client_ep);
        if (r.kept) {
            ASSERT_EQ(client(), c);
            EXPECT_EQ(c->crypto, status);
        } else {
            EXPECT_EQ(client(), nullptr);
        }
    }
    EXPECT_NE(all_lines().find("c204 " + std::to_string(server->associd) + " 10f protocol_error"),
              std::string::npos);

    current_time = 1061;
    deliver(transmit(server), SERVER, client_ep); // the association response
    peer* again = client();
    ASSERT_NE(again, nullptr);
    const uint32_t status = again->crypto;
    EXPECT_NE(status, 0U);
    current_time = 1070;
    deliver(forged(), SERVER, client_ep);
    EXPECT_EQ(client(), again);
    EXPECT_EQ(again->crypto, status);
}

} // namespace
