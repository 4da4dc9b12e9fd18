// The peers table: intervals, address classes, each column of a row, the
// four commands and the server column of several hosts.
#include "quor/control_message.h"
#include "quor/systime.h"
#include "quor/textconv.h"
#include "quorquery_test_support.h"

using namespace quorquery;
using namespace quorquery_test;
using fakectl::datagram;
using fakectl::request;

namespace {

// Checks the peers table from the bottom up: first the helpers that turn times and addresses into
// short texts, then single rows, then whole commands. The row tests pass a variable list and a
// status word straight to doprintpeers. The command tests go through run and an in-memory daemon,
// which gives the list of associations and then the variables of one association per request.
// Status words decide which rows peers leaves out and which tally mark starts a row.
class Peers : public QuorqueryTest {};

const std::string PEERS_HEADER =
    "     remote           refid      st t when poll reach   delay   offset  jitter\n"
    "==============================================================================\n";
const std::string OPEERS_HEADER =
    "     remote           local      st t when poll reach   delay   offset    disp\n"
    "==============================================================================\n";

// Several pairs sit on both sides of a change of unit. Seconds are shown as they are up to 2048;
// 18030 s is 300.5 minutes and still reads 300m, while one second more reads 5h. Hours end at 96:
// 347371 s is 96.49 hours, but 347431 s is 96.51 and reads 4d.
TEST_F(Peers, Prettyinterval) {
    struct Case {
        long seconds;
        const char* text;
    } cases[] = {
        {-5, "-"},      {0, "-"},        {1, "1"},       {64, "64"},
        {2048, "2048"}, {2049, "34m"},   {3000, "50m"},  {18030, "300m"},
        {18031, "5h"},  {347371, "96h"}, {347431, "4d"}, {86400L * 400, "400d"},
    };
    for (const Case& c : cases) {
        char buf[32];
        EXPECT_STREQ(prettyinterval(buf, sizeof buf, c.seconds), c.text) << c.seconds;
    }
}

// The receive time wins, 1000 - 900 = 100, and the reference time stands in when its seconds are
// 0, whatever the fraction. With both unset the result is 0. A time ahead of now gives a negative
// number, not a huge unsigned one.
TEST_F(Peers, When) {
    const lfp now{1000, 0};
    const lfp rec{900, 5};
    const lfp ref{500, 0};
    const lfp zero{0, 7};
    EXPECT_EQ(when(&now, &rec, &ref), 100);
    EXPECT_EQ(when(&now, &zero, &ref), 500);
    EXPECT_EQ(when(&now, &zero, &zero), 0);
    const lfp later{1200, 0};
    EXPECT_EQ(when(&now, &later, &ref), -200);
}

TEST_F(Peers, Decodeaddrtype) {
    struct Case {
        const char* addr;
        char type;
    } cases[] = {
        {"224.0.1.1", 'm'}, {"239.255.255.255", 'm'}, {"192.0.2.255", 'b'},
        {"127.0.0.1", 'l'}, {"0.0.0.31", '-'},        {"0.0.0.32", 'u'},
        {"192.0.2.1", 'u'}, {"[ff02::101]", 'm'},     {"[2001:db8::1]", 'u'},
    };
    for (const Case& c : cases) {
        sockaddr_u a{};
        ASSERT_TRUE(decodenetnum(c.addr, &a)) << c.addr;
        EXPECT_EQ(decodeaddrtype(&a), c.type) << c.addr;
    }
    sockaddr_u none{};
    EXPECT_EQ(decodeaddrtype(&none), '-');
}

// One row of the peers flavour from the variables given, the status word
// 0x9614 (select code 6, the system peer) unless another is named.
std::string row(const std::string& vars, std::uint16_t status = 0x9614,
                peer_flavour f = peer_flavour::peers) {
    return capture([&] { doprintpeers(f, 1, status, vars.size(), vars.data(), stdout, 0); }).out;
}

// Takes the expected refid text from refnumtoa instead of a literal. Rows pads it with 15 -
// size(), an unsigned subtraction, so the text must not exceed 15 characters.
std::string clock_name(const char* addr) {
    const sockaddr_u a = v4(addr);
    return refnumtoa(&a);
}

// The row is formatted a moment after this stamp is made, so pass an age whose text survives a
// small delay: 3000 s reads 50m, and so does 3001.
std::string recent(long ago) {
    lfp now{};
    get_systime(&now);
    char b[40];
    std::snprintf(b, sizeof b, "0x%08x.00000000", now.seconds - std::uint32_t(ago));
    return b;
}

// The tally mark follows the low three bits of the status word's high byte: 0x9614 has 6 and gives
// *, 0x9314 has 3 and gives -. Poll is two to the smaller exponent, so 6 and 10 give 64; an hpoll
// of -2 shows as 8, whereas missing values show as 1. Without jitter the last column falls back to
// rootdisp, as with 7.500. A control character in a refid is shown as ^A, and a refid of 14
// letters is left blank.
TEST_F(Peers, Rows) {
    const std::string base =
        "srcadr=192.0.2.1, srcport=123, dstadr=192.0.2.100, dstport=123, stratum=1, ";
    struct Case {
        std::string vars;
        std::uint16_t status;
        std::string out;
    } cases[] = {
        {base + "refid=GPS, hmode=3, hpoll=6, ppoll=10, reach=0377, rec=" + recent(3000) +
             ", delay=1.234, offset=-0.5, jitter=0.025",
         0x9614,
         "*192.0.2.1       .GPS.            1 u  50m   64  377    1.234   -0.500   0.025\n"},
        {base + "refid=192.0.2.9, hmode=1, hpoll=-2, ppoll=4, reach=1, rootdisp=7.5", 0x9314,
         "-192.0.2.1       192.0.2.9        1 s    -    8    1    0.000    0.000   7.500\n"},
        {base + "refid=127.127.1.0, hmode=2, hpoll=4, ppoll=4, reach=0", 0x9014,
         " 192.0.2.1       " + clock_name("127.127.1.0") +
             std::string(15 - clock_name("127.127.1.0").size(), ' ') +
             "  1 S    -   16    0    0.000    0.000   0.000\n"},
        {"srcadr=224.0.1.1, dstadr=192.0.2.100, hmode=5, refid=0.0.0.0, stratum=16", 0x0814,
         " 224.0.1.1       0.0.0.0         16 M    -    1    0    0.000    0.000   0.000\n"},
        {"srcadr=192.0.2.1, dstadr=192.0.2.255, hmode=4, refid=, stratum=2", 0x9114,
         "x192.0.2.1                        2 b    -    1    0    0.000    0.000   0.000\n"},
        {"srcadr=0.0.0.0, dstadr=127.0.0.1, hmode=3, refid=POOL", 0x9114,
         "x0.0.0.0         .POOL.           0 p    -    1    0    0.000    0.000   0.000\n"},
        {"srcadr=bad, hmode=6, srchost=\"ntp.example.org\", refid=\x01X", 0x9714,
         "ontp.example.org .^AX.            0 b    -    1    0    0.000    0.000   0.000\n"},
        {"srcadr=192.0.2.1, hmode=3, refid=TOOLONGFORANID", 0x0014,
         " 192.0.2.1                        0 u    -    1    0    0.000    0.000   0.000\n"},
        {"srcadr=127.127.20.0, hmode=3, hpoll=70, ppoll=70", 0x0014,
         " 127.127.20.0                     0 l    -"}, // names only with host names shown
    };
    for (const Case& c : cases) {
        const std::string got = row(c.vars, c.status);
        // Compares the start of the row up to the length of the expected text; the last case stops
        // before the poll column.
        EXPECT_EQ(got.substr(0, c.out.size()), c.out) << c.vars;
    }
}

TEST_F(Peers, MalformedAddressIsReportedAndTheRowShown) {
    const std::string vars = "srcadr=nonsense, hmode=3";
    const captured c = capture(
        [&] { doprintpeers(peer_flavour::peers, 1, 0, vars.size(), vars.data(), stdout, 0); });
    EXPECT_EQ(c.err, "malformed srcadr=nonsense\n");
    EXPECT_EQ(c.out.substr(0, 17), " 0.0.0.0         ");
}

// The same status words give other marks in Rows, where 0x9314 is - and 0x9114 is x.
TEST_F(Peers, VersionOneTally) {
    xport.pktversion = 1;
    EXPECT_EQ(row("srcadr=192.0.2.1, hmode=3", 0x9314).substr(0, 1), "*"); // select 3: bits 0-1
    EXPECT_EQ(row("srcadr=192.0.2.1, hmode=3", 0x9114).substr(0, 1), ".");
}

// The local address takes the place of refid and dispersion that of jitter, so 9.9 must not
// appear. The address has 20 characters for 15 columns: an underscore and its last 14 are kept.
TEST_F(Peers, OpeersShowsTheLocalAddressAndDispersion) {
    const std::string vars = "srcadr=192.0.2.1, dstadr=2001:db8:1:2:3:4:5:6, hmode=3, refid=GPS, "
                             "jitter=9.9, dispersion=1.5, stratum=1";
    EXPECT_EQ(row(vars, 0x9614, peer_flavour::opeers),
              "*192.0.2.1       _b8:1:2:3:4:5:6  1 u    -    1    0    0.000    0.000   1.500\n");
}

class PeersCommand : public QuorqueryTest {
  protected:
    // Associations 1 (configured, reachable, system peer), 2 (neither:
    // hidden from peers) and 3 (an IPv6 remote); 4 sends no variables.
    void attach(bool with_empty = false) {
        // Captures the flag by value, since the handler runs after attach has returned.
        fakectl::attach_memory_fake([with_empty](const request& r) {
            if (r.opcode() == CTL_OP_READSTAT) {
                if (with_empty)
                    return fakectl::make_reply(
                        r, fakectl::assoc_data({{1, 0x9614}, {4, 0x9014}, {3, 0x9014}}));
                // The list is out of order, so tables showing 1, 2, 3 also prove the sort by ID.
                // 0x0014 lacks the 0x9000 bits of the other two, which is why peers hides
                // association 2.
                return fakectl::make_reply(
                    r, fakectl::assoc_data({{3, 0x9014}, {1, 0x9614}, {2, 0x0014}}));
            }
            std::string t;
            std::uint16_t st = 0;
            switch (r.header.associd) {
            case 1:
                t = "srcadr=192.0.2.1, dstadr=192.0.2.100, hmode=3, refid=GPS, stratum=1, hpoll=6, "
                    "ppoll=6, reach=0377";
                st = 0x9614;
                break;
            case 2:
                t = "srcadr=192.0.2.2, dstadr=192.0.2.100, hmode=3, refid=INIT, stratum=16";
                break;
            case 3:
                t = "srcadr=2001:db8::3, dstadr=2001:db8::100, hmode=3, refid=192.0.2.1, stratum=2";
                st = 0x9014;
                break;
            default:
                break;
            }
            return fakectl::make_reply(r, t, {.status = st});
        });
    }
};

const std::string ROW1 =
    "*192.0.2.1       .GPS.            1 u    -   64  377    0.000    0.000   0.000\n";
const std::string ROW2 =
    " 192.0.2.2       .INIT.          16 u    -    1    0    0.000    0.000   0.000\n";
const std::string ROW3 =
    " 2001:db8::3     192.0.2.1        2 u    -    1    0    0.000    0.000   0.000\n";

// The lopeers -4 table keeps association 2, so the family filter and the hiding of rows work
// independently.
TEST_F(PeersCommand, PeersLpeersAndTheFamilyFilter) {
    attach();
    EXPECT_EQ(run("peers").out, PEERS_HEADER + ROW1 + ROW3);
    debug = 1;
    EXPECT_NE(run("peers").err.find("eliding [2]\n"), std::string::npos);
    debug = 0;
    EXPECT_EQ(run("lpeers").out, PEERS_HEADER + ROW1 + ROW2 + ROW3);
    EXPECT_EQ(run("peers -4").out, PEERS_HEADER + ROW1);
    EXPECT_EQ(run("peers -6").out, PEERS_HEADER + ROW3);
    EXPECT_EQ(
        run("lopeers -4").out,
        OPEERS_HEADER +
            "*192.0.2.1       192.0.2.100      1 u    -   64  377    0.000    0.000   0.000\n"
            " 192.0.2.2       192.0.2.100     16 u    -    1    0    0.000    0.000   0.000\n");
}

TEST_F(PeersCommand, AnAssociationWithoutDataEndsTheTable) {
    attach(true);
    const captured c = run("peers");
    EXPECT_EQ(c.out, PEERS_HEADER + ROW1 + ROW3); // 1, 3, then 4 in ID order
    EXPECT_EQ(c.err, "***No information returned for association 4\n");
}

TEST_F(PeersCommand, SeveralHostsGetAServerColumn) {
    prog.chosts = {{"127.0.0.1", AF_UNSPEC}, {"192.0.2.77", AF_UNSPEC}};
    attach();
    const captured c = run("peers -4");
    // maxhostlen is the longest name, 10 characters.
    EXPECT_EQ(c.out, std::string("server (lo      remote           refid      st t when poll reach "
                                 "  delay   offset  jitter\n") +
                         std::string(10 + 1 + 78, '=') + "\n" +
                         "_2.0.2.100 *192.0.2.1       .GPS.            1 u    -   64  377    0.000 "
                         "   0.000   0.000\n");
}

} // namespace
