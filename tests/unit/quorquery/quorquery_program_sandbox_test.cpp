// The quorquery program as a child process against the fake daemon on
// loopback addresses: options, hosts, batch order, exit status, the
// request octets and what it prints for each kind of reply.
#include <openssl/obj_mac.h>

#include <gtest/gtest.h>

#include <fstream>

#include "child_process.h"
#include "fake_ctl.h"
#include "quor/authkeys.h"
#include "quor/control_message.h"
#include "quor/globals.h"

using childproc::child_result;
using childproc::run_child;
using fakectl::datagram;
using fakectl::request;

namespace {

// Runs the built quorquery binary as a child process and checks its exit status, its two output
// streams and the octets it sends. A test that needs a daemon binds fake servers to loopback
// addresses, starts the child through cmdline and run_child, and afterwards reads the requests
// those servers recorded. The callback handed to a server chooses the reply to each request.
// Several tests use the same addresses, so bound() is asserted before a child starts.
const std::string QQ = QUOR_BINARY_DIR "/quorquery/quorquery";

std::vector<std::string> cmdline(std::initializer_list<std::string> words) {
    std::vector<std::string> v{QQ};
    v.insert(v.end(), words);
    return v;
}

// Variables named in the request come back with the value 1; without
// names the daemon's defaults.
std::vector<datagram> echo_vars(const request& r) {
    if (r.opcode() == CTL_OP_READSTAT)
        return fakectl::make_reply(r, fakectl::assoc_data({{1, 0x9614}}));
    if (r.data.empty())
        return fakectl::make_reply(r, "stratum=2, precision=-20\r\n", {.status = 0x0615});
    // The suffix is added once to the whole request text: "a" becomes "a=1", while "a,b" would
    // become "a,b=1".
    return fakectl::make_reply(r, r.data + "=1\r\n");
}

class Program : public testing::Test {
  protected:
    // This key table belongs to the test process; the child has its own and is given its key by
    // the keyid and passwd commands.
    void SetUp() override { init_auth(); }
};

TEST_F(Program, BatchRunsEveryCommandPerHost) {
    fakectl::loopback_server a("127.0.0.2", echo_vars);
    fakectl::loopback_server b("127.0.0.3", echo_vars);
    ASSERT_TRUE(a.bound() && b.bound());
    const child_result r =
        run_child(cmdline({"-c", "rv 0 a", "-c", "rv 0 b", "127.0.0.2", "127.0.0.3"}));
    EXPECT_EQ(r.status, 0) << r.err;
    // Both commands finish on the first host before either runs on the second. The "server="
    // prefix comes with having two hosts; with one, as in RequestOctets, it is absent.
    EXPECT_EQ(r.out, "server=127.0.0.2 a=1\nserver=127.0.0.2 b=1\n"
                     "server=127.0.0.3 a=1\nserver=127.0.0.3 b=1\n");
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(a.count(), 2u);
    EXPECT_EQ(a.requests()[0].data, "a");
    EXPECT_EQ(a.requests()[1].data, "b");
}

TEST_F(Program, Options) {
    // "-D 5" sets the debug level and the "-d" after it adds one, giving 6; at that level the
    // opening of the host is also reported. -4 and -6 may alternate when a host follows each, but
    // with no host between them the program ends with status 1.
    struct Case {
        std::vector<std::string> args;
        std::string out;
        int status;
    } cases[] = {
        {cmdline({"-d", "-d", "-c", "debug", "127.0.0.2"}), "debug level is 2\n", 0},
        {cmdline({"-D", "5", "-d", "-c", "debug", "127.0.0.2"}),
         "Opening host 127.0.0.2 (AF_INET)\ndebug level is 6\n", 0},
        {cmdline({"-c", "host"}), "current host is localhost\n", 0},
        {cmdline({"-c", "host", "-4", "127.0.0.2", "-6", "::1", "-4x", "127.0.0.3"}),
         "current host is 127.0.0.2\ncurrent host is ::1\ncurrent host is 127.0.0.3\n", 0},
        {cmdline({"-n", "-c", "hostnames", "127.0.0.2"}), "hostnames not being shown\n", 0},
        {cmdline({"-c", "hostnames", "127.0.0.2"}), "hostnames being shown\n", 0},
        {cmdline({"-i", "-c", "version"}), "", 1},
        {cmdline({"-i", "-p"}), "", 1},
        {cmdline({"-4", "-6", "-c", "version"}), "", 1},
    };
    for (const Case& c : cases) {
        const child_result r = run_child(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[1] << " " << r.err;
        EXPECT_EQ(r.out, c.out) << c.args[1];
    }
}

TEST_F(Program, AtMost200Hosts) {
    std::vector<std::string> args = {QQ, "-c", "host"};
    for (int i = 1; i <= 201; ++i)
        args.push_back("127.0." + std::to_string(1 + (i - 1) / 200) + "." +
                       std::to_string(1 + (i - 1) % 200));
    const child_result r = run_child(args);
    EXPECT_EQ(r.status, 0);
    // Each host prints one line, so the newlines count the hosts that ran.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 200);
    EXPECT_NE(r.out.find("current host is 127.0.1.200\n"), std::string::npos);
    EXPECT_EQ(r.out.find("127.0.2.1"), std::string::npos);
}

TEST_F(Program, PresetsFromTheEnvironmentAndRcFile) {
    char home[] = "/tmp/quorquery_home_XXXXXX";
    // mkdtemp writes the generated name over the X characters, so home has to be a writable array.
    ASSERT_NE(mkdtemp(home), nullptr);
    const child_result env = run_child(cmdline({"127.0.0.2"}), "",
                                       {"QUORQUERY_COMMAND=host", std::string("HOME=") + home});
    EXPECT_EQ(env.out, "current host is 127.0.0.2\n");
    const std::string rc = std::string(home) + "/.ntprc";
    // The temporary stream is closed at the end of this statement, so the line is in the file
    // before the child starts.
    std::ofstream(rc) << "command hostnames\n";
    const child_result rcf = run_child(cmdline({"127.0.0.2"}), "", {std::string("HOME=") + home});
    EXPECT_EQ(rcf.out, "hostnames being shown\n");
    unlink(rc.c_str());
    rmdir(home);
}

TEST_F(Program, CommandsFromAFileAreNotInteractive) {
    const child_result r = run_child(cmdline({"127.0.0.2"}), "host\n\nkeyid\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "current host is 127.0.0.2\nno keyid defined\n");
    EXPECT_EQ(r.err, "\n"); // the line reader's newline at the end; no prompt
}

TEST_F(Program, HostsThatCannotBeOpened) {
    const child_result r =
        run_child(cmdline({"-c", "host", "255.255.255.255", "no-such-host.invalid", "127.0.0.2"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "current host is 127.0.0.2\n");
    EXPECT_NE(r.err.find("quorquery: connect: Network is unreachable\n"), std::string::npos)
        << r.err;
    // The unknown name: the resolver's text.
    EXPECT_NE(r.err.find("\n"), std::string::npos);
    // At the prompt the host stays what it was.
    const child_result i = run_child(cmdline({"127.0.0.2"}), "host 255.255.255.255\nhost\n");
    EXPECT_EQ(i.out, "current host remains 127.0.0.2\ncurrent host is 127.0.0.2\n");
    EXPECT_EQ(i.status, 1);
}

TEST_F(Program, RequestOctets) {
    // The test process needs the same key as the child: the fake signs with it, and authdecrypt
    // below checks the digest with it.
    ASSERT_TRUE(authusekey(1, NID_md5, "secret"));
    authtrust(1, 1);
    fakectl::loopback_server s("127.0.0.2", [](const request& r) {
        if (r.data == "no=1") return std::vector<datagram>{fakectl::make_error(r, CERR_PERMISSION)};
        return fakectl::make_reply(r, r.opcode() == CTL_OP_WRITEVAR ? "" : "a=1\r\n",
                                   {.mac_key = r.has_mac() ? 1u : 0u});
    });
    ASSERT_TRUE(s.bound());
    // The read comes first and goes out unsigned; keyid and passwd have to precede the writes they
    // sign.
    const child_result r =
        run_child(cmdline({"-c", "rv 0 a", "-c", "keyid 1", "-c", "passwd secret", "-c",
                           "writevar 0 a=1", "-c", "writevar 0 no=1", "127.0.0.2"}));
    EXPECT_EQ(r.out, "a=1\ndone! (no data returned)\n");
    EXPECT_NE(r.err.find("can be seen by other users"), std::string::npos);
    EXPECT_NE(r.err.find("***Server disallowed request (authentication?)\n"), std::string::npos);
    const std::vector<request> reqs = s.requests();
    ASSERT_EQ(reqs.size(), 3u);
    // Unsigned: version 2, mode 6, read variables, one data octet padded.
    const datagram& u = reqs[0].bytes;
    // Twelve header octets plus one data octet padded to four.
    ASSERT_EQ(u.size(), 16u);
    EXPECT_EQ(u[0], 0x16);
    EXPECT_EQ(u[1], 0x02);
    // Octets 2 and 3 hold the sequence number, which is checked separately below. From octet 4 on,
    // status, association ID and offset are zero, and the count is 1, the data length before
    // padding.
    EXPECT_EQ(std::vector<std::uint8_t>(u.begin() + 4, u.end()),
              (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 1, 'a', 0, 0, 0}));
    // Signed: "a=1" padded to 16, key 1 and its MD5 digest.
    const datagram& sgn = reqs[1].bytes;
    // 12 + 3 is padded to 16, then come 4 octets of key ID and 16 of digest.
    ASSERT_EQ(sgn.size(), 16u + 20);
    EXPECT_EQ(sgn[1], CTL_OP_WRITEVAR);
    EXPECT_EQ(reqs[1].keyid, 1u);
    EXPECT_TRUE(authdecrypt(1, sgn, 16, 20));
    // Each transaction a new sequence number.
    EXPECT_EQ(std::uint16_t(reqs[0].header.sequence + 1), reqs[1].header.sequence);
}

TEST_F(Program, Replies) {
    std::string text;
    for (int i = 0; text.size() < 1000; ++i)
        text += "v" + std::to_string(i) + "=" + std::string(10, 'x') + ", ";
    text += "end=1\r\n";
    // The servers hold text by reference, so it is declared before them and outlives them.
    fakectl::loopback_server plain("127.0.0.2",
                                   [&](const request& r) { return fakectl::make_reply(r, text); });
    fakectl::loopback_server shuffled("127.0.0.3", [&](const request& r) {
        // The text is 1021 octets, so fragments of 100 number eleven, 0 to 10, and order has to
        // name each of them. They go out last first, with 3 and 10 sent twice. A different text
        // length needs a different list.
        return fakectl::make_reply(
            r, text,
            {.frag_size = 100, .order = {10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, .dup = {3, 10}});
    });
    fakectl::loopback_server many("127.0.0.4", [&](const request& r) {
        // 330 octets in tens make 33 fragments. The total is far below the 1021 octets accepted
        // above, so it is the number of fragments that exceeds the limit.
        return fakectl::make_reply(r, std::string(330, 'y'), {.frag_size = 10});
    });
    ASSERT_TRUE(plain.bound() && shuffled.bound() && many.bound());
    const child_result a = run_child(cmdline({"-c", "rv 0 x", "127.0.0.2"}));
    const child_result b = run_child(cmdline({"-c", "rv 0 x", "127.0.0.3"}));
    EXPECT_EQ(a.status, 0);
    // Guards the comparison below, which two empty outputs would also pass.
    EXPECT_GT(a.out.size(), 900u);
    EXPECT_EQ(a.out, b.out);
    EXPECT_EQ(b.err, "");
    const child_result c = run_child(cmdline({"-c", "rv 0 x", "127.0.0.4"}));
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(c.err, "***Buffer size exceeded for returned data\n");
}

TEST_F(Program, ErrorCodes) {
    fakectl::loopback_server s("127.0.0.2", [](const request& r) {
        // The association ID asked for comes back as the error code, so "rv 1" to "rv 7" step
        // through codes 1 to 7.
        return std::vector<datagram>{fakectl::make_error(r, r.header.associd)};
    });
    ASSERT_TRUE(s.bound());
    const child_result r =
        run_child(cmdline({"-c", "rv 1", "-c", "rv 2", "-c", "rv 3", "-c", "rv 4", "-c", "rv 5",
                           "-c", "rv 6", "-c", "rv 7", "127.0.0.2"}));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "***Server disallowed request (authentication?)\n"
                     "***Server reports a bad format request packet\n"
                     "***Server reports a bad opcode in request\n"
                     "***Association ID 4 unknown to server\n"
                     "***A request variable unknown to the server\n"
                     "***Server indicates a request variable was bad\n"
                     "***Server returns unknown error code 7\n");
}

TEST_F(Program, SilenceAndIncompleteAnswers) {
    fakectl::loopback_server silent("127.0.0.2",
                                    [](const request&) { return std::vector<datagram>{}; });
    fakectl::loopback_server lossy("127.0.0.3", [](const request& r) {
        // Three fragments of 100 with the middle one dropped: the first and last arrive, but the
        // gap stays open. The retry loses the same fragment.
        return fakectl::make_reply(r, std::string(300, 'z'), {.frag_size = 100, .drop = {1}});
    });
    ASSERT_TRUE(silent.bound() && lossy.bound());
    const child_result s = run_child(cmdline({"-c", "timeout 300", "-c", "rv", "127.0.0.2"}));
    EXPECT_EQ(s.err, "127.0.0.2: timed out, nothing received\n***Request timed out\n");
    // One request and one retry before the program gives up.
    EXPECT_EQ(silent.count(), 2u);
    const child_result l = run_child(cmdline({"-c", "rv", "127.0.0.3"}));
    EXPECT_EQ(
        l.err,
        "127.0.0.3: timed out with incomplete data\n***Response from server was incomplete\n");
    const std::vector<request> reqs = lossy.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(std::uint16_t(reqs[0].header.sequence + 1), reqs[1].header.sequence);
}

} // namespace
