// The displays of the quorquery program against the loopback fake daemon,
// for what a healthy daemon does not do: MRU answers lost and refused,
// restarts without end, a malformed nonce, interface rows out of order.
// Each failure ends its command alone; the exit status tells of the
// daemon's inconsistent data.
#include <openssl/obj_mac.h>

#include <gtest/gtest.h>

#include "child_process.h"
#include "fake_mru.h"
#include "quor/authkeys.h"
#include "quor/control_message.h"

using childproc::child_result;
using childproc::run_child;
using fakectl::datagram;
using fakectl::mru_fake;
using fakectl::request;

namespace {

// Runs the built program as a child process against fake daemons on loopback addresses and judges
// it by its output, error text and exit status. The mru_fake object answers requests and records
// the MRU ones. Its hook can replace an answer, and an empty vector from the hook leaves the
// normal answer in place, whereas an empty vector from the handler of a loopback_server means
// silence. Set the hook before run_child and read the recorded requests after it.
const std::string QQ = QUOR_BINARY_DIR "/quorquery/quorquery";

class Displays : public testing::Test {
  protected:
    // Installs key 1 in the test process, where the fake daemon needs it to sign replies. The
    // child is a separate process and must be given the same key by command.
    void SetUp() override {
        init_auth();
        ASSERT_TRUE(authusekey(1, NID_md5, "secret"));
        authtrust(1, 1);
        // Client 1 was first seen 500 s ago and last seen 100 s ago with a count of 2, hence the
        // 100 and (500 - 100) / 2 = 200 in its expected line. The value 3 | (4 << 3) is mode 3,
        // version 4.
        for (int i = 0; i < 40; ++i)
            mru.list.push_back({"10.0.1." + std::to_string(i + 1) + ":123", mru.now - 500,
                                mru.now - 100 + i, 2, 3 | (4 << 3), 0});
        // One row per fragment spreads the list over many datagrams, so dropping the last one
        // leaves an incomplete answer.
        mru.rows_per_frag = 1;
    }
    mru_fake mru;
};

TEST_F(Displays, MruListThroughLossAndRefusals) {
    // The first two requests lose a fragment (and so does each retry), the
    // next is refused as too big; then everything gets through.
    mru.hook = [&](const request& r, int index) -> std::vector<datagram> {
        if (index < 4) {
            std::vector<datagram> v = mru.answer(r);
            if (v.size() > 1) v.pop_back();
            return v.size() > 1 ? v : std::vector<datagram>{};
        }
        if (index == 4) return {fakectl::make_error(r, CERR_BADVALUE)};
        return {};
    };
    fakectl::loopback_server s("127.0.0.2", [&](const request& r) { return mru(r); });
    ASSERT_TRUE(s.bound());
    const child_result c =
        run_child({QQ, "-n", "-d", "-c", "mrulist", "-c", "hostnames", "127.0.0.2"});
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_NE(c.err.find("Frag limit reduced to 16 following incomplete response.\n"),
              std::string::npos)
        << c.err;
    EXPECT_NE(c.err.find("Reverted to row limit from fragments limit.\n"), std::string::npos);
    EXPECT_NE(c.err.find("Retrieved 40 unique MRU entries and 0 updates.\n"), std::string::npos);
    EXPECT_NE(c.out.find("   100    200    0 . 3 4      2   123 10.0.1.1\n"), std::string::npos)
        << c.out;
    EXPECT_NE(c.out.find("hostnames not being shown\n"), std::string::npos);
    ASSERT_GE(mru.mru_requests.size(), 6u);
    // Requests 0 and 1 are the first try and its retry, so number 2 is the first with the halved
    // limit. Number 4 is refused, and number 5 asks by rows.
    EXPECT_EQ(mru_fake::param(mru.mru_requests[2], "frags"), "16");
    EXPECT_EQ(mru_fake::param(mru.mru_requests[5], "limit"), "96");
}

TEST_F(Displays, EndlessRestartsAndBadNonces) {
    mru.hook = [&](const request& r, int) -> std::vector<datagram> {
        // A request that names addr.0 continues from an entry already received. Refusing it makes
        // the child start over, and the opening request then succeeds again.
        if (!mru_fake::param(r.data, "addr.0").empty())
            return {fakectl::make_error(r, CERR_UNKNOWNVAR)};
        return fakectl::make_reply(r, "addr.0=10.0.1.1:123, last.0=" + mru_fake::ts(mru.now) +
                                          ", first.0=" + mru_fake::ts(mru.now - 5) +
                                          ", ct.0=1, mv.0=35, rs.0=0x0");
    };
    fakectl::loopback_server s("127.0.0.2", [&](const request& r) { return mru(r); });
    fakectl::loopback_server bad("127.0.0.3",
                                 [](const request& r) { return fakectl::make_reply(r, "nonce"); });
    ASSERT_TRUE(s.bound() && bad.bound());
    const child_result c = run_child({QQ, "-n", "-c", "mrulist", "127.0.0.2", "127.0.0.3"});
    EXPECT_NE(c.err.find("Giving up after 8 restarts from the beginning.\n"), std::string::npos)
        << c.err;
    EXPECT_NE(c.err.find("unexpected nonce response format: nonce\n"), std::string::npos) << c.err;
    EXPECT_EQ(c.out, "");
    // Nine rounds, the first and 8 restarts, of two requests: the opening one and the refused
    // continuation.
    EXPECT_EQ(mru.mru_requests.size(), 18u);
}

// A daemon that falls silent part way: the time-out ladder ends the
// retrieval, what came is shown, and the program fails; the next command
// still runs.
TEST_F(Displays, SilentDaemonEndsMrulistWithWhatCame) {
    mru.hook = [&](const request& r, int) -> std::vector<datagram> {
        return fakectl::make_reply(r, "addr.0=10.0.1.1:123, last.0=" + mru_fake::ts(mru.now) +
                                          ", first.0=" + mru_fake::ts(mru.now - 50) +
                                          ", ct.0=5, mv.0=35, rs.0=0x0");
    };
    fakectl::loopback_server s("127.0.0.2", [&](const request& r) {
        // The fake must see the request before it is dropped, or it would not be counted. The
        // first one is already recorded when the size is tested, so > 1 lets its answer through.
        std::vector<datagram> v = mru(r);
        if (r.opcode() == CTL_OP_READ_MRU && mru.mru_requests.size() > 1)
            return std::vector<datagram>{};
        return v;
    });
    ASSERT_TRUE(s.bound());
    const child_result c = run_child(
        {QQ, "-n", "-c", "timeout 100", "-c", "mrulist", "-c", "rv 0 stratum", "127.0.0.2"});
    EXPECT_EQ(c.status, 1) << c.err;
    EXPECT_NE(c.err.find("***Request timed out\n"), std::string::npos) << c.err;
    EXPECT_NE(c.err.find("Retrieved 1 unique MRU entries and 0 updates; displaying partial client "
                         "list.\n"),
              std::string::npos)
        << c.err;
    // The average interval is 50 s over a count of 5, which gives 10.
    EXPECT_NE(c.out.find("     0     10    0 . 3 4      5   123 10.0.1.1\n"), std::string::npos)
        << c.out;
    // One answer, then 32, 16, 8, 4, 2, each tried twice.
    EXPECT_EQ(mru.mru_requests.size(), 11u);
}

TEST_F(Displays, InterfaceRowsOutOfOrderFailTheCommandOnly) {
    fakectl::loopback_server s("127.0.0.2", [](const request& r) {
        if (r.opcode() == CTL_OP_READ_ORDLIST_A)
            return fakectl::make_reply(r, "addr.3=127.0.0.1:123, en.3=1, addr.1=10.0.0.1:123",
                                       {.mac_key = 1});
        return fakectl::make_reply(r, "stratum=2\r\n");
    });
    ASSERT_TRUE(s.bound());
    // The commands run in the order given, so the key is set before ifstats sends its request. The
    // final rv shows that the program goes on after the failure, though it exits with 1.
    const child_result c = run_child({QQ, "-n", "-c", "keyid 1", "-c", "passwd secret", "-c",
                                      "ifstats", "-c", "rv 0 stratum", "127.0.0.2"});
    EXPECT_EQ(c.status, 1);
    EXPECT_NE(c.err.find("received if index 1, have 2 of 12 fields for index 3, aborting.\n"),
              std::string::npos)
        << c.err;
    EXPECT_NE(c.out.find("stratum=2\n"), std::string::npos) << c.out;
}

} // namespace
