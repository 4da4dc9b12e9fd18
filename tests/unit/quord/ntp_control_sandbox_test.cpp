// Remote configuration through the control server: the configure request
// applies its text as the configuration file would be (which opens the
// sockets, hence the sandbox) and answers with the parser's messages.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../libquor/log_capture.h"
#include "control_test_support.h"
#include "ntp_config.h"
#include "ntp_scanner.h"

namespace {

using namespace ctltest;

// ---- configure ----

class ControlConfigure : public ControlTest {
  protected:
    void SetUp() override {
        ControlTest::SetUp();
        init_lexer();
    }
    // The configure pass opened real sockets: closed here, so the next
    // test can bind them again.
    void TearDown() override {
        for (interface* e = ep_list; e != nullptr; e = e->link) {
            if (e->fd >= 0) close(e->fd);
            if (e->bfd >= 0) close(e->bfd);
        }
        ControlTest::TearDown();
    }
    std::vector<Msg> configure(const std::string& text, keyid_t key = kControlKey, int mask = 0) {
        return ask(sign(request(CTL_OP_CONFIGURE, text), key), "127.0.0.2", 40000, mask);
    }
};

TEST_F(ControlConfigure, GoodTextSucceeds) {
    LogCapture log;
    const auto r = configure("tos maxclock 7");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_FALSE(r[0].is_error());
    EXPECT_EQ(r[0].text(), "Config Succeeded\r\n");
    EXPECT_EQ(sys_maxclock, 7);
    EXPECT_TRUE(log.contains("127.0.0.2 config: tos maxclock 7"));
    // Every change with the control key is logged, however many.
    for (int i = 0; i < 3; ++i)
        configure("tos maxclock 8");
    EXPECT_EQ(log.count("127.0.0.2 config: tos maxclock 8"), 3);
}

TEST_F(ControlConfigure, ErrorsComeBackInTheReply) {
    LogCapture log;
    const auto r = configure("statsdir /tmp\n");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_NE(r[0].text().find("statsdir remote configuration ignored"), std::string::npos);
    EXPECT_EQ(r[0].text().find("Config Succeeded"), std::string::npos);
    EXPECT_TRUE(log.contains("1 error in 127.0.0.2 config"));
    configure("statsdir /tmp\n");
    EXPECT_EQ(log.count("1 error in 127.0.0.2 config"), 2);
}

TEST_F(ControlConfigure, Refusals) {
    LogCapture log;
    auto r = configure("tos maxclock 7", kControlKey, RES_NOMODIFY);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].text(), "runtime configuration prohibited by restrict ... nomodify\r\n");
    EXPECT_EQ(sys_restricted, 1u);
    EXPECT_TRUE(log.contains("runtime config from 127.0.0.2 rejected due to nomodify restriction"));

    r = ask(sign(request(CTL_OP_CONFIGURE, "tos maxclock 7", 3), kControlKey));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].error(), CERR_BADVALUE);

    // Text beyond the scanner's buffer is refused before it is copied.
    std::memset(remote_config.buffer, 'k', sizeof remote_config.buffer);
    r = configure(std::string(1023, '#'));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].error(), CERR_BADFMT);
    EXPECT_EQ(remote_config.buffer[0], 'k');
    // 1022 octets and the added newline and NUL just fit.
    r = configure(std::string(1022, '#'));
    ASSERT_FALSE(r.empty());
    EXPECT_FALSE(r[0].is_error());
}

TEST_F(ControlConfigure, LongErrorReplyContinuesAcrossFragments) {
    std::string text;
    for (int i = 0; i < 40; ++i)
        text += "statsdir /x\n";
    const auto r = configure(text);
    ASSERT_GT(r.size(), 1u);
    const std::string whole = joined(r);
    EXPECT_EQ(whole.size(), static_cast<std::size_t>(remote_config.err_pos) + 2);
    EXPECT_TRUE(whole.ends_with("\r\n"));
}

} // namespace
