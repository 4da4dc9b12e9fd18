// The counter and summary displays: labels, kinds and the rows the daemon
// leaves out.
#include "quor/control_message.h"
#include "quor/status_text.h"
#include "quor/textconv.h"
#include "quorquery_test_support.h"

using namespace quorquery;
using namespace quorquery_test;
using fakectl::request;

namespace {

// Checks commands that print a daemon's variables as labelled rows. attach() installs an
// in-process fake with one fixed answer, run() executes a command line and captures its two output
// streams, and the log that attach() returns shows what the client asked for. attach() has to come
// before run(), and one attach() can serve several commands.
class Counters : public QuorqueryTest {
  protected:
    // Answers every read with `text`, and records what was asked for.
    std::shared_ptr<fakectl::request_log> attach(std::string text, std::uint16_t status = 0x0618) {
        return fakectl::attach_memory_fake([text, status](const request& r) {
            // Association 77 is the one ID this fake refuses, so a test can reach the
            // unknown-association path with the same fake that serves its normal reply.
            if (r.header.associd == 77)
                return std::vector<fakectl::datagram>{fakectl::make_error(r, CERR_BADASSOC)};
            return fakectl::make_reply(r, text, {.status = status});
        });
    }
};

TEST_F(Counters, Sysinfo) {
    // The same timestamp as reftime in the reply below, so prettydate() supplies the expected date
    // text instead of a literal.
    const lfp ref{0xe1234567, 0};
    const auto log = attach(
        "peeradr=192.0.2.1:123, peermode=3, leap=1, stratum=2, precision=-20, "
        "rootdelay=1.234, rootdisp=0.5, refid=192.0.2.1, reftime=0xe1234567.00000000, "
        "sys_jitter=0.1, clk_jitter=0.2, clk_wander=0.003, bcastdelay=0.000, authdelay=0.000\r\n");
    const captured c = run("sysinfo");
    EXPECT_EQ(c.out, std::string("associd=0 status=0618 ") + statustoa(TYPE_SYS, 0x0618) + ",\n" +
                         "system peer:        192.0.2.1:123\n"
                         "system peer mode:   client\n"
                         "leap indicator:     01\n"
                         "stratum:            2\n"
                         "log2 precision:     -20\n"
                         "root delay:         1.234\n"
                         "root dispersion:    0.5\n"
                         "reference ID:       192.0.2.1\n"
                         "reference time:     " +
                         prettydate(&ref) + "\n" +
                         "system jitter:      0.1\n"
                         "clock jitter:       0.2\n"
                         "clock wander:       0.003\n"
                         "broadcast delay:    0.000\n"
                         "symm. auth. delay:  0.000\n");
    EXPECT_EQ(log->requests().at(0).data,
              "peeradr,peermode,leap,stratum,precision,rootdelay,rootdisp,refid,"
              "reftime,sys_jitter,clk_jitter,clk_wander,bcastdelay,authdelay");
}

TEST_F(Counters, RowsNotSentAreLeftOut) {
    attach("stratum=3, ss_uptime=\"100\", timer_xmts=5\r\n");
    // The reply mixes one variable from each of three displays: stratum, ss_uptime and timer_xmts.
    // Each command must pick out its own and ignore the other two. sysinfo and kerninfo print the
    // status line even when no row follows, whereas the statistics displays without a matching
    // variable print nothing.
    EXPECT_EQ(run("sysinfo").out, std::string("associd=0 status=0618 ") +
                                      statustoa(TYPE_SYS, 0x0618) + ",\nstratum:            3\n");
    EXPECT_EQ(run("sysstats").out, "uptime:                 100\n");
    EXPECT_EQ(run("timerstats").out, "calls to transmit:   5\n");
    EXPECT_EQ(run("kerninfo").out,
              std::string("associd=0 status=0618 ") + statustoa(TYPE_SYS, 0x0618) + ",\n");
    EXPECT_EQ(run("monstats").out, "");
    EXPECT_EQ(run("iostats").out, "");
    EXPECT_EQ(run("authinfo").out, "");
}

TEST_F(Counters, Labels) {
    std::string all;
    // Each table ends at an entry with a null tag, which stops the inner loop. Every tag of the
    // six tables goes into one reply with the value 1, so the rows below depend on labels and
    // table order alone.
    for (const vdc_entry* t :
         {sysstats_vdc, monstats_vdc, iostats_vdc, timerstats_vdc, authinfo_vdc, kerninfo_vdc})
        for (const vdc_entry* r = t; r->tag != nullptr; ++r)
            all += std::string(r->tag) + "=1, ";
    attach(all);
    const std::string sysstats = run("sysstats").out;
    EXPECT_EQ(sysstats,
              "uptime:                 1\nsysstats reset:         1\npackets received:       1\n"
              "current version:        1\nolder version:          1\nbad length or format:   1\n"
              "authentication failed:  1\ndeclined:               1\nrestricted:             1\n"
              "rate limited:           1\nKoD responses:          1\nprocessed for time:     1\n");
    EXPECT_EQ(run("monstats").out,
              "enabled:              1\naddresses:            1\npeak addresses:       1\n"
              "maximum addresses:    1\nreclaim above count:  1\nreclaim older than:   1\n"
              "kilobytes:            1\nmaximum kilobytes:    1\n");
    EXPECT_EQ(run("timerstats").out,
              "time since reset:    1\ntimer overruns:      1\ncalls to transmit:   1\n");
    EXPECT_EQ(run("authinfo").out,
              "time since reset:  1\nstored keys:       1\nfree keys:         1\n"
              "key lookups:       1\nkeys not found:    1\nuncached keys:     1\n"
              "expired keys:      1\nencryptions:       1\ndecryptions:       1\n");
    const std::string io = run("iostats").out;
    // Two rows of 26 characters each, newlines included, make up the 52 compared here.
    EXPECT_EQ(io.substr(0, 52), "time since reset:       1\nreceive buffers:        1\n");
    EXPECT_NE(io.find("useful input wakeups:   1\n"), std::string::npos);
    const std::string k = run("kerninfo").out;
    // The leading newline pins the label to the start of a row; it can match because the status
    // line comes before the first row. This label has no colon, unlike the one checked after it.
    EXPECT_NE(k.find("\ncalibration interval   1\n"), std::string::npos);
    EXPECT_NE(k.find("\ncalibration errors:    1\n"), std::string::npos);
}

TEST_F(Counters, Pstats) {
    const auto log =
        attach("srcadr=192.0.2.1, srcport=1234, dstadr=192.0.2.100, dstport=123, timerec=5, "
               "timer=59, timereach=100, sent=10, received=9, badauth=0, bogusorg=1, oldpkt=2, "
               "seldisp=3, selbroken=4, candidate=5\r\n",
               0x9614);
    const captured c = run("pstats 12");
    EXPECT_EQ(c.out, std::string("associd=12 status=9614 ") + statustoa(TYPE_PEER, 0x9614) + ",\n" +
                         "remote host:           192.0.2.1:1234\n"
                         "local address:         192.0.2.100:123\n"
                         "time last received:    5\n"
                         "time until next send:  59\n"
                         "reachability change:   100\n"
                         "packets sent:          10\n"
                         "packets received:      9\n"
                         "bad authentication:    0\n"
                         "bogus origin:          1\n"
                         "duplicate:             2\n"
                         "bad dispersion:        3\n"
                         "bad reference time:    4\n"
                         "candidate order:       5\n");
    // The first 32 characters cover four whole names and the start of a fifth, enough to fix the
    // order in which they are asked for.
    EXPECT_EQ(log->requests().at(0).data.substr(0, 32), "srcadr,srcport,dstadr,dstport,ti");
    EXPECT_EQ(log->requests().at(0).header.associd, 12);
    EXPECT_EQ(run("pstats 0").err, "***Invalid association ID 0 specified\n");
    EXPECT_EQ(run("pstats 77").err, "***Association ID 77 unknown to server\n");
}

TEST_F(Counters, MalformedAndOddValues) {
    attach("peeradr=nonsense, peermode=x, leap=6, stratum=\"a\x1b[0mb\"\r\n");
    const captured c = run("sysinfo");
    // A value that cannot be read as an address costs its own row and a message on the error
    // stream; the remaining rows are still printed.
    EXPECT_EQ(c.err, "malformed peeradr=nonsense\n");
    EXPECT_NE(c.out.find("system peer mode:   x\n"), std::string::npos);
    // 6 is 110 in binary, and the expected 10 is its two low bits.
    EXPECT_NE(c.out.find("leap indicator:     10\n"), std::string::npos);
    // The escape octet 0x1b must come out as the visible pair ^[ so that it does not reach the
    // terminal as a control sequence. In the literal, \x1b ends at the bracket because that is not
    // a hex digit.
    EXPECT_NE(c.out.find("stratum:            a^[[0mb\n"), std::string::npos);
    // The colon right after "peer" keeps this search from matching the system peer mode row.
    EXPECT_EQ(c.out.find("system peer: "), std::string::npos);
}

} // namespace
