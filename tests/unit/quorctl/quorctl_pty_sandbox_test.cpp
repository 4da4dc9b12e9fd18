// quorctl at its prompt on a pseudo-terminal: the prompt, the key and
// password prompts on the terminal, SIGINT (typed ^C) at the prompt and
// during a wait for an answer that never comes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "child_process.h"
#include "fake_mode7.h"
#include "quor/private_message.h"

namespace {

using childproc::pty_child;
using fake7::datagram;
using fake7::request;

const std::string QC = QUOR_BINARY_DIR "/quorctl/quorctl";

TEST(CtlPrompt, SessionWithInterrupts) {
    // The first system-information request gets no answer; later ones do.
    std::atomic<int> asked{0};
    fake7::responder s("127.0.0.2", [&](const request& q) -> std::vector<datagram> {
        if (q.code() != REQ_SYS_INFO || asked++ == 0) return {};
        sys_info_item si{};
        si.stratum = 3;
        return fake7::answer_with(q, std::vector{si});
    });
    ASSERT_TRUE(s.bound());
    char home[] = "/tmp/quorctl_pty_XXXXXX";
    ASSERT_NE(mkdtemp(home), nullptr);
    pty_child c({QC, "-n", "127.0.0.2"}, {"TERM=dumb", std::string("HOME=") + home});
    ASSERT_TRUE(c.started());

    ASSERT_TRUE(c.expect("quorctl> ")) << c.all();
    c.send("help\n");
    ASSERT_TRUE(c.expect("quorctl> ")) << c.all();
    EXPECT_NE(c.seen().find("quorctl commands:\r\naddpeer      controlkey   fudge"),
              std::string::npos)
        << c.seen();

    // ^C at the prompt: a newline and the prompt again.
    c.send("\x03");
    ASSERT_TRUE(c.expect("quorctl> ")) << c.all();

    // The key identifier and the password are asked on the terminal.
    c.send("passwd\n");
    ASSERT_TRUE(c.expect("Keyid: ")) << c.all();
    c.send("1\n");
    ASSERT_TRUE(c.expect("MD5 Password: ")) << c.all();
    c.send("secret\n");
    ASSERT_TRUE(c.expect("quorctl> ")) << c.all();
    EXPECT_EQ(c.seen().find("secret"), std::string::npos) << "the password was echoed";
    c.send("keyid\n");
    ASSERT_TRUE(c.expect("keyid is 1\r\nquorctl> ")) << c.all();

    // ^C during the wait for an answer, with the output going to a file:
    // the command ends at once, the file is closed, the prompt comes back.
    const std::string file = std::string(home) + "/out";
    c.send("sysinfo >" + file + "\n");
    for (int i = 0; i < 1200 && s.requests().empty(); ++i) // 60 s at most
        usleep(50 * 1000);
    ASSERT_EQ(s.requests().size(), 1u);
    c.send("\x03");
    ASSERT_TRUE(c.expect("quorctl> ")) << c.all();
    EXPECT_EQ(c.seen().find("timed out"), std::string::npos) << c.seen();
    EXPECT_EQ(access(file.c_str(), F_OK), 0);

    // The shell is still usable: the next request is answered.
    c.send("sysinfo\n");
    ASSERT_TRUE(c.expect("quorctl> ")) << c.all();
    EXPECT_NE(c.seen().find("stratum:              3\r\n"), std::string::npos) << c.seen();

    // A second ^C at the prompt still only prints a newline.
    c.send("\x03");
    ASSERT_TRUE(c.expect("quorctl> ")) << c.all();
    c.send("quit\n");
    EXPECT_EQ(c.wait_exit(), 0) << c.all();
    unlink(file.c_str());
    rmdir(home);
}

} // namespace
