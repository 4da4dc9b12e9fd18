// quorquery at its prompt on a pseudo-terminal: the prompt, help, the key
// ID and password prompts on the terminal, and SIGINT (typed ^C)
// abandoning a request the daemon never answers.
#include <openssl/obj_mac.h>

#include <gtest/gtest.h>

#include "child_process.h"
#include "fake_ctl.h"
#include "quor/authkeys.h"
#include "quor/control_message.h"

using childproc::pty_child;
using fakectl::datagram;
using fakectl::request;

namespace {

const std::string QQ = QUOR_BINARY_DIR "/quorquery/quorquery";

class Prompt : public testing::Test {
  protected:
    void SetUp() override {
        init_auth();
        ASSERT_TRUE(authusekey(1, NID_md5, "secret"));
        authtrust(1, 1);
    }
};

// Silent for "hang", else every named variable with the value 1, signed
// when the request was.
std::vector<datagram> daemon(const request& r) {
    if (r.data == "hang") return {};
    if (r.opcode() == CTL_OP_WRITEVAR)
        return fakectl::make_reply(r, "", {.mac_key = r.has_mac() ? 1u : 0u});
    return fakectl::make_reply(r, r.data + "=1\r\n");
}

TEST_F(Prompt, Session) {
    fakectl::loopback_server s("127.0.0.2", daemon);
    ASSERT_TRUE(s.bound());
    char home[] = "/tmp/quorquery_pty_XXXXXX";
    ASSERT_NE(mkdtemp(home), nullptr);
    pty_child q({QQ, "127.0.0.2"}, {"TERM=dumb", std::string("HOME=") + home});
    ASSERT_TRUE(q.started());

    ASSERT_TRUE(q.expect("quorquery> ")) << q.all();
    q.send("help\n");
    ASSERT_TRUE(q.expect("quorquery> ")) << q.all();
    EXPECT_NE(q.seen().find("quorquery commands:\r\n:config          help             mrl"),
              std::string::npos)
        << q.seen();

    // A typed key ID of 70000: refused, nothing sent.
    q.send("writevar 0 a=1\n");
    ASSERT_TRUE(q.expect("Keyid: ")) << q.all();
    q.send("70000\n");
    ASSERT_TRUE(q.expect("quorquery> ")) << q.all();
    EXPECT_NE(q.seen().find("Invalid key identifier"), std::string::npos) << q.seen();
    EXPECT_EQ(s.count(), 0u);

    // Key 1 and its password at the terminal's no-echo prompt.
    q.send("writevar 0 a=1\n");
    ASSERT_TRUE(q.expect("Keyid: ")) << q.all();
    q.send("1\n");
    ASSERT_TRUE(q.expect("MD5 Password: ")) << q.all();
    q.send("secret\n");
    ASSERT_TRUE(q.expect("quorquery> ")) << q.all();
    EXPECT_NE(q.seen().find("done! (no data returned)"), std::string::npos) << q.seen();
    EXPECT_EQ(q.seen().find("secret"), std::string::npos) << "the password was echoed";
    ASSERT_EQ(s.count(), 1u);
    EXPECT_EQ(s.requests()[0].keyid, 1u);

    // ^C abandons a request that gets no answer; the next one works.
    q.send("rv 0 hang\n");
    for (int i = 0; i < 1200 && s.count() < 2; ++i) // 60 s at most
        usleep(50 * 1000);
    ASSERT_EQ(s.count(), 2u);
    q.send("\x03");
    ASSERT_TRUE(q.expect("quorquery> ")) << q.all();
    // Abandoned at once: no retry was sent and no time-out reported.
    EXPECT_EQ(q.seen().find("timed out"), std::string::npos) << q.seen();
    EXPECT_EQ(s.count(), 2u);
    q.send("rv 0 b\n");
    ASSERT_TRUE(q.expect("quorquery> ")) << q.all();
    EXPECT_NE(q.seen().find("b=1"), std::string::npos) << q.seen();

    // ^C at the prompt does not end the program.
    q.send("\x03");
    ASSERT_TRUE(q.expect("quorquery> ")) << q.all();
    q.send("quit\n");
    EXPECT_EQ(q.wait_exit(), 0) << q.all();
    rmdir(home);
}

} // namespace
