// The quorctl program against fake daemons on loopback addresses, port
// 123 (hence the sandbox): commands from the options for several hosts,
// the host lines, commands from standard input, the request as it goes
// over the socket, and time-outs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "child_process.h"
#include "fake_mode7.h"
#include "quor/private_message.h"

namespace {

using childproc::run_child;
using fake7::datagram;
using fake7::request;

// Adjacent literals are joined by the compiler, so QUOR_BINARY_DIR has to expand to a string
// literal.
const std::string QC = QUOR_BINARY_DIR "/quorctl/quorctl";

// Answers the peer summary with one association whose address ends in
// `last`; stays silent on everything else.
fake7::script peers_of(int last) {
    // The number is captured by value because the returned script outlives this call. An empty
    // vector means no datagram goes back, so any other request runs into the program's time-out.
    return [last](const request& q) -> std::vector<datagram> {
        if (q.code() != REQ_PEER_LIST_SUM) return {};
        // The number lands in the last octet: 1 gives 0xc0000201, which prints as 192.0.2.1. Above
        // 255 it would carry into the third octet.
        return fake7::answer_with(
            q, std::vector{fake7::association(0xc0000200u + std::uint32_t(last), MODE_CLIENT,
                                              INFO_FLAG_SHORTLIST)});
    };
}

const char* const HEADER =
    "     remote           local      st poll reach  delay   offset    disp\n"
    "=======================================================================\n";

// The spacing after the address is fixed, so the columns line up only for a one-digit last octet.
std::string row(char flag, int last) {
    return std::string(1, flag) + "192.0.2." + std::to_string(last) +
           "       127.0.0.1        2   64  377 0.00000  0.000000 0.00000\n";
}

TEST(CtlProgram, PeersForTwoHostsWithHostLines) {
    // Each fake has its own loopback address, which lets both hold port 123 at the same time.
    fake7::responder a("127.0.0.1", peers_of(1));
    fake7::responder b("127.0.0.2", peers_of(2));
    ASSERT_TRUE(a.bound() && b.bound());
    const auto r = run_child({QC, "-n", "-p", "127.0.0.1", "127.0.0.2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string("--- 127.0.0.1 ---\n") + HEADER + row('=', 1) +
                         "--- 127.0.0.2 ---\n" + HEADER + row('=', 2));
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(a.requests().size(), 1u);
    EXPECT_EQ(a.requests()[0].bytes.size(), 192u);
    // 0x17 is binary 00 010 111: a request (top bit clear), version 2, mode 7.
    EXPECT_EQ(a.requests()[0].bytes[0], 0x17);
}

TEST(CtlProgram, OneHostHasNoHostLineAndShowpeersRunsDmpeers) {
    fake7::responder a("127.0.0.1", peers_of(1));
    ASSERT_TRUE(a.bound());
    const auto r = run_child({QC, "-n", "-s", "127.0.0.1"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The association that -p marks with '=' has to show '+' under -s, which tells the two
    // commands apart.
    EXPECT_EQ(r.out, std::string(HEADER) + row('+', 1));
}

TEST(CtlProgram, HostThatCannotBeOpenedIsSkipped) {
    fake7::responder b("127.0.0.2", peers_of(2));
    ASSERT_TRUE(b.bound());
    // The reserved .invalid domain does not resolve. Two hosts were named, so the remaining one
    // still gets its host line, and the failure leaves the exit status 0.
    const auto r = run_child({QC, "-n", "-p", "no-such-host.invalid", "127.0.0.2"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("--- 127.0.0.2 ---\n") + HEADER + row('=', 2));
    EXPECT_NE(r.err, "");
}

TEST(CtlProgram, TimeoutsWithAndWithoutDebug) {
    fake7::responder a("127.0.0.1", [](const request&) { return std::vector<datagram>{}; });
    ASSERT_TRUE(a.bound());
    // The -c commands run in the order given, so the shorter time-out is in force before sysinfo
    // waits.
    auto r = run_child({QC, "-c", "timeout 300", "-c", "sysinfo", "127.0.0.1"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "127.0.0.1: timed out, nothing received\n***Request timed out\n");
    // One packet of two arrives: the incomplete answer, and with -d the
    // sequence numbers seen.
    fake7::responder b("127.0.0.2", [](const request& q) {
        std::vector<peer_summary_item> many(10, fake7::association(0xc0000201, MODE_CLIENT, 0));
        fake7::answer_options o;
        // Dropping index 1 of the two packets lets sequence number 0 arrive but not the frame
        // marked last.
        o.drop = {1};
        return fake7::answer_with(q, many, o);
    });
    ASSERT_TRUE(b.bound());
    r = run_child({QC, "-d", "-n", "-c", "peers", "127.0.0.2"});
    EXPECT_EQ(r.out, "Received sequence numbers 0, last frame not received\n");
    EXPECT_EQ(
        r.err,
        "127.0.0.2: timed out with incomplete data\n***Response from server was incomplete\n");
    r = run_child({QC, "-n", "-c", "peers", "127.0.0.2"});
    EXPECT_EQ(r.out, "");
}

TEST(CtlProgram, CommandsFromStandardInput) {
    fake7::responder a("127.0.0.1", peers_of(1));
    ASSERT_TRUE(a.bound());
    // The process ID keeps parallel runs from sharing the file.
    const std::string file = "/tmp/quorctl_redirect_" + std::to_string(getpid());
    // The two long lines straddle the limit: 600 characters are refused, while "delay" (5) plus
    // 506 blanks makes 511, the longest line accepted.
    const std::string input = "peer\n" // an abbreviation
                              "host\n"
                              "peers >" +
                              file + "\n" +                  // to a file
                              std::string(600, 'x') + "\n" + // refused whole
                              "delay" + std::string(506, ' ') +
                              "\n" // 511 characters: run
                              "hostnames maybe\n"
                              "quit\n"
                              "delay\n"; // after quit: never run
    const auto r = run_child({QC, "-n", "127.0.0.1"}, input);
    EXPECT_EQ(r.status, 0);
    // The redirected table must be missing here, and the single delay line shows that nothing ran
    // after quit.
    EXPECT_EQ(r.out,
              std::string(HEADER) + row('=', 1) + "current host is 127.0.0.1\n" + "delay 20 ms\n");
    EXPECT_EQ(r.err, "***Command ignored, more than 511 characters:\n" + std::string(600, 'x') +
                         "\nWhat?\n");
    std::ifstream f(file);
    std::stringstream ss;
    ss << f.rdbuf();
    EXPECT_EQ(ss.str(), std::string(HEADER) + row('=', 1));
    std::remove(file.c_str());
}

TEST(CtlProgram, InteractiveWithoutATerminalPrompts) {
    const auto r = run_child({QC, "-i", "127.0.0.1"}, "delay\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "delay 20 ms\n");
    // Prompts go to standard error, keeping standard output clean for results. The first precedes
    // delay, the second meets the end of input, which adds the newline.
    EXPECT_EQ(r.err, "quorctl> quorctl> \n");
}

TEST(CtlProgram, FirstHostFamilyFromTheOption) {
    // -6 holds for the first host: an IPv4 number cannot be opened as IPv6.
    const auto r = run_child({QC, "-6", "-c", "host", "127.0.0.1"});
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
    // The same address opens with -4, so the failure above comes from the family. No fake is
    // needed, as host succeeds without any daemon answering.
    const auto r4 = run_child({QC, "-4", "-c", "host", "127.0.0.1"});
    EXPECT_EQ(r4.out, "current host is 127.0.0.1\n");
}

} // namespace
