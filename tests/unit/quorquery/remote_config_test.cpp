// Remote configuration: ":config" and its caret line, config-from-file
// line by line, and saveconfig.
#include <openssl/obj_mac.h>
#include <unistd.h>

#include <fstream>

#include "quor/control_message.h"
#include "quorquery_test_support.h"

using namespace quorquery;
using namespace quorquery_test;
using fakectl::datagram;
using fakectl::request;

namespace {

// Checks the commands that send configuration to the daemon: single lines, whole files and the
// request to save. SetUp installs key 2 and selects it for requests, and the fake from attach
// signs its answers with the same key. Each test attaches a fake, runs a command line through
// docmd, then compares the printed text and often the logged requests. Files made by file() are
// remembered in files, and TearDown removes them.
class RemoteConfig : public QuorqueryTest {
  protected:
    void SetUp() override {
        // The base SetUp empties the key table, so the key has to be added after it.
        QuorqueryTest::SetUp();
        ASSERT_TRUE(authusekey(2, NID_md5, "cfg"));
        authtrust(2, 1);
        xport.info_auth_keyid = 2;
    }
    // A daemon that answers configure requests with `answer` (signed), or
    // refuses those that contain "refuse".
    std::shared_ptr<fakectl::request_log> attach(std::string answer) {
        // The answer is copied into the callback, which runs after attach has returned.
        return fakectl::attach_memory_fake([answer](const request& r) {
            if (r.data.find("refuse") != std::string::npos)
                return std::vector<datagram>{fakectl::make_error(r, CERR_PERMISSION)};
            return fakectl::make_reply(r, answer, {.mac_key = 2});
        });
    }
    std::string file(const std::string& content) {
        char name[] = "/tmp/quorquery_cfg_XXXXXX";
        const int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        // The content is written as given, with no newline added, so a test can end a file in an
        // unfinished line.
        EXPECT_EQ(write(fd, content.data(), content.size()), ssize_t(content.size()));
        close(fd);
        files.push_back(name);
        return name;
    }
    void TearDown() override {
        for (const std::string& f : files)
            unlink(f.c_str());
        QuorqueryTest::TearDown();
    }
    std::vector<std::string> files;
};

TEST_F(RemoteConfig, Config) {
    const auto log = attach("Config Succeeded\r\n");
    EXPECT_EQ(run(":config server 192.0.2.1 iburst").out, "Config Succeeded\n");
    const request r = log->requests().at(0);
    EXPECT_EQ(r.opcode(), CTL_OP_CONFIGURE);
    EXPECT_EQ(r.data, "server 192.0.2.1 iburst");
    EXPECT_EQ(r.keyid, 2u);
}

TEST_F(RemoteConfig, SyntaxErrorCaret) {
    // Column 8 gives seven underscores and then the caret, under the "j" of "junk".
    attach("column 8 syntax error\n");
    EXPECT_EQ(run(":config server junk here").out,
              "server junk here\n_______^\ncolumn 8 syntax error\n");
    prog.interactive = true;
    // At the prompt the typed command is already on the screen, so it is not printed again, and
    // the caret moves right by 11 for "quorquery> " and 8 for ":config ".
    EXPECT_EQ(run(":config server junk here").out,
              std::string(11 + 8, '_') + "_______^\ncolumn 8 syntax error\n");
    // A column beyond the text shows no caret.
    prog.interactive = false;
    attach("column 99 syntax error");
    EXPECT_EQ(run(":config x").out, "column 99 syntax error\n");
    // The escape octet is shown as ^[ and so does not reach the terminal, while newlines are kept.
    attach("two\nlines\n\x1b[2J");
    EXPECT_EQ(run(":config x").out, "two\nlines\n^[[2J\n");
}

TEST_F(RemoteConfig, RefusedConfig) {
    attach("unused");
    const captured c = run(":config refuse this");
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(c.err, "***Server disallowed request (authentication?)\n");
}

TEST_F(RemoteConfig, FromFile) {
    const auto log = attach("Config Succeeded\r\n");
    const std::string f = file("server 192.0.2.1\nrestrict default\nlast line without feed");
    EXPECT_EQ(run("config-from-file " + f).out,
              "Sending configuration file, one line at a time.\n"
              "Line No: 1 Config Succeeded: server 192.0.2.1\n"
              "Line No: 2 Config Succeeded: restrict default\n"
              "Line No: 3 Config Succeeded: last line without feed\n"
              "Done sending file\n");
    const auto reqs = log->requests();
    ASSERT_EQ(reqs.size(), 3u);
    // The newline is sent even though the file's last line has none; :config sends its text
    // without one.
    EXPECT_EQ(reqs[2].data, "last line without feed\n");
    EXPECT_TRUE(reqs[0].has_mac());

    EXPECT_EQ(run("config-from-file " + file("")).out,
              "Sending configuration file, one line at a time.\nDone sending file\n");
    EXPECT_EQ(run("config-from-file /no/such/file").out,
              "ERROR!! Couldn't open file: /no/such/file\n");
}

TEST_F(RemoteConfig, FromFileStopsAfterThreeFailures) {
    const auto log = attach("ok");
    // The fake would answer "never sent" with "ok", so sending it would add a line to the output.
    const captured c = run("config-from-file " + file("good\nrefuse me\nnever sent\n"));
    EXPECT_EQ(c.out, "Sending configuration file, one line at a time.\n"
                     "Line No: 1 ok: good\n"
                     "Line No: 2 query failed: refuse me\n"
                     "Subsequent lines not sent.\n");
    EXPECT_EQ(log->count(), 4u); // the good line, then three attempts
}

TEST_F(RemoteConfig, SaveConfig) {
    const auto log = attach("Configuration saved to /var/lib/quor/saved.conf");
    EXPECT_EQ(run("saveconfig saved.conf").out, "Configuration saved to /var/lib/quor/saved.conf");
    const request r = log->requests().at(0);
    EXPECT_EQ(r.opcode(), CTL_OP_SAVECONFIG);
    EXPECT_EQ(r.data, "saved.conf");
    // A second fake takes over from the first; its empty answer brings up the fixed text.
    attach("");
    EXPECT_EQ(run("saveconfig .").out, "(no response message, curiously)");
}

} // namespace
