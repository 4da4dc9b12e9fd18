// quorset's report of a server, at debug level 0 and above.
#include <cstdio>
#include <string>

#include "quorset_test_support.h"

namespace {

using namespace quorset_test;
using quorset::server_rec;

// Renders a server record with quorset::printserver and compares the text, in its one-line form at
// debug 0 and its full form at debug 1. The helper print collects the output in memory, and
// sample_server fills a record with samples and results whose printed digits are known. The
// fixture's SetUp sets debug to 0, so a test that wants the long form raises it before printing.
// Nothing runs the clock filter here: the summary values are set by hand.
class Print : public QuorsetTest {
  protected:
    std::string print(const server_rec& s) {
        char* text = nullptr;
        size_t size = 0;
        FILE* fp = open_memstream(&text, &size);
        quorset::printserver(s, fp);
        // open_memstream brings text and size up to date only on a flush or close, so the stream
        // is closed before they are read. The buffer is then the caller's to free.
        std::fclose(fp);
        std::string out(text, size);
        std::free(text);
        return out;
    }

    server_rec& sample_server() {
        server_rec& s = add("127.0.0.2");
        s.stratum = 2;
        s.precision = -20;
        s.leap = 2;
        s.trust = 5;
        s.xmtcnt = 4;
        // An sfp counts 1/65536 s: 1311 / 65536 is 0.0200 and 2048 / 65536 is 0.03125.
        const sfp delays[] = {1311, 0, 2048, 32768}; // 0.02, -, 0.03125, 0.5 s
        for (sfp d : delays)
            quorset::server_data(s, d, d == 0 ? lfp{} : secs(-0.25), 0);
        s.delay = 1311;
        s.dispersion = ufp(double_to_sfp(0.5));
        s.offset = secs(-0.25);
        return s;
    }
};

TEST_F(Print, OneLineAtDebugZero) {
    server_rec& s = sample_server();
    EXPECT_EQ(print(s), "server 127.0.0.2, stratum 2, offset -0.250000, delay 0.02000\n");
}

TEST_F(Print, EveryDetailAtDebugOne) {
    debug = 1;
    const std::string out = print(sample_server());
    // Leap 2 is printed as two binary digits, 10. The text stops after the label of the reference
    // time, whose value is not compared.
    const std::string head = "server 127.0.0.2, port 123\n"
                             "stratum 2, precision -20, leap 10, trust 005\n"
                             "refid [127.0.0.2], delay 0.02000, dispersion 0.50000\n"
                             "transmitted 4, in filter 4\n"
                             "reference time:    ";
    EXPECT_EQ(out.substr(0, head.size()), head) << out;
    const std::string tail = "filter delay:  0.02000  0.00000  0.03125  0.50000 \n"
                             "         0.00000  0.00000  0.00000  0.00000 \n"
                             "filter offset: -0.25000 0.000000 -0.25000 -0.25000\n"
                             "         0.000000 0.000000 0.000000 0.000000\n"
                             "delay 0.02000, dispersion 0.50000\n"
                             "offset -0.250000\n\n";
    // Without this check a shorter output would make the unsigned subtraction below wrap, and
    // substr would throw.
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
    EXPECT_NE(out.find("\noriginate timestamp: 00000000.00000000  "), std::string::npos) << out;
    EXPECT_NE(out.find("\ntransmit timestamp:  00000000.00000000  "), std::string::npos) << out;
}

TEST_F(Print, StratumOneShowsItsReferenceIdentifier) {
    debug = 1;
    struct Case {
        const char octets[4];
        const char* want;
    };
    // A zero octet ends the identifier, so A, 0, B, C gives just A. Unprintable octets become
    // dots, and a percent sign comes out as itself.
    const Case cases[] = {
        {{'G', 'P', 'S', '\0'}, "refid [GPS]"},       {{'P', 'P', 'S', 'x'}, "refid [PPSx]"},
        {{'G', '\x01', 'S', '\x7f'}, "refid [G.S.]"}, {{'A', '\0', 'B', 'C'}, "refid [A]"},
        {{'\xff', '%', 'n', '\n'}, "refid [.%n.]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        quorset::init_quorset();
        server_rec& s = add("127.0.0.2");
        s.stratum = 1;
        // Copying the octets keeps their order in memory, whatever the host's byte order.
        std::memcpy(&s.refid, c.octets, 4);
        EXPECT_NE(print(s).find(std::string(c.want) + ", delay "), std::string::npos);
    }
}

} // namespace
