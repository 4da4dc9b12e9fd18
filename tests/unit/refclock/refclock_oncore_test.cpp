// The Oncore driver in process: its message table and commands, the
// framing of the receiver's stream, the configuration file's lines, the
// model and channel decisions, the walk from power-up to time stamps,
// each way a time stamp is refused, the TRAIM sawtooth and the leap-second
// sources. The receiver's side is the kit's message builder.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../libquor/log_capture.h"
#include "harness.h"
#include "oncore_build.h"
#include "pps_fake.h"
#include "quor/fixed_point.h"
#include "refclock/oncore/oncore.h"
#include "temp_dir.h"

namespace {

namespace oc = rckit::oncore;

// A position/status message's fields: a channel count, the 6/8-channel
// status octet, the 12-channel octet 141.
oc::posn P(int channels = 8, uint8_t status = 0x20, uint8_t utc_flags = 0) {
    oc::posn p;
    p.channels = channels;
    p.status = status;
    p.utc_flags = utc_flags;
    return p;
}
// One dated at noon of that day.
oc::posn dated(int year, int month, int day) {
    oc::posn p;
    p.when = {year, month, day, 12, 0, 0};
    return p;
}

std::string body(std::span<const uint8_t> cmd) {
    return {cmd.begin(), cmd.end()};
}

// A unit record on a bare clock: its commands go down a pipe, its PPS
// edges come from an edge file.
class Oncore : public ::testing::Test {
  protected:
    rckit::bare_clock clk{30, 0};
    rckit::recorders rec;
    testfs::temp_dir dir{"oncore"};
    std::string edges = dir.path() + "/pps";
    // The fixture allocates the unit and the driver takes it over: TearDown passes it to
    // oncore_shutdown, and a test in which the driver shuts itself down must drop this pointer.
    oncore_unit* up = new oncore_unit;
    int wire[2] = {-1, -1};
    uint32_t sequence = 0;
    // pulse moves sequence and second forward before it writes an edge, so each edge has a new
    // number and lies one second after the last. feed stamps its input with the same second and
    // does not move it.
    int64_t second = 1800000000;

    void SetUp() override {
        rckit::reset_daemon();
        oncore_init_unit(up, 0, &clk.assoc);
        clk.state.driver_unit = up;
        clk.state.io.receive = oncore_receive;
        ASSERT_EQ(pipe2(wire, O_NONBLOCK | O_CLOEXEC), 0);
        up->serial_fd = wire[1];
        up->init_mode = 4;
        ASSERT_TRUE(rckit::write_pps_edge(edges, 0, 0, 0));
        up->pps_fd = open(edges.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(up->pps_fd, 0);
        ASSERT_EQ(time_pps_create(up->pps_fd, &up->pps_handle), 0);
        ASSERT_EQ(oncore_ppsapi(up), 1);
        rec.clear();
    }
    void TearDown() override {
        // Some tests end with the driver already shut down; driver_unit is then null and there is
        // no unit left to release. The check looks at driver_unit, not at up.
        if (clk.state.driver_unit != nullptr) oncore_shutdown(0, &clk.assoc);
        close(wire[0]);
        rckit::reset_daemon();
    }
    bool running() const { return clk.state.driver_unit != nullptr; }
    // A unit put back to its start, the PPS handle of the last one released.
    void fresh_unit() {
        // The handle is destroyed before its descriptor is closed. The serial descriptor is not
        // put back here, so a test that goes on to look at commands assigns wire[1] again.
        if (up->pps_handle != nullptr) time_pps_destroy(up->pps_handle);
        if (up->pps_fd >= 0) close(up->pps_fd);
        oncore_init_unit(up, 0, &clk.assoc);
    }

    void feed(const std::string& octets) {
        rckit::inject(&clk.assoc, octets, rckit::ntp_stamp(second));
    }
    // The commands written since the last call, identifier and parameters.
    std::vector<std::string> sent() {
        std::string all;
        char buf[4096];
        ssize_t n;
        // The pipe does not block, so the loop ends when it is empty. Reading takes the commands
        // out, which is why a bare call of sent() serves to discard what came before.
        while ((n = read(wire[0], buf, sizeof buf)) > 0)
            all.append(buf, static_cast<std::size_t>(n));
        std::vector<std::string> out;
        std::size_t at = 0;
        // A frame is @@, identifier and parameters, a checksum octet, then CR LF. For a framed Cj
        // with at = 0 the CR lies at 5, so substr(2, 5 - 0 - 3) gives the two octets Cj, and octet
        // 4 is the checksum. at then becomes 7, where the next frame begins. The first CR LF ends
        // the frame, so this holds for parameters without that pair.
        while ((at = all.find("@@", at)) != std::string::npos) {
            const std::size_t end = all.find("\r\n", at + 2);
            if (end == std::string::npos || end < at + 3) break;
            out.push_back(all.substr(at + 2, end - at - 3));
            EXPECT_EQ(static_cast<uint8_t>(all[end - 1]), oc::checksum(out.back()));
            at = end + 2;
        }
        return out;
    }
    // Calls sent() and so empties the pipe too: a test that needs both identifiers and parameters
    // has to call sent() once and cut the identifiers out itself.
    std::vector<std::string> ids() {
        std::vector<std::string> out;
        for (const std::string& c : sent())
            out.push_back(c.substr(0, 2));
        return out;
    }
    int logged(const std::string& text) const {
        int n = 0;
        for (const auto& s : rec.clockstats)
            if (s.text == "ONCORE[0]: " + text) ++n;
        return n;
    }
    bool logged_prefix(const std::string& text) const {
        for (const auto& s : rec.clockstats)
            if (s.text.starts_with("ONCORE[0]: " + text)) return true;
        return false;
    }
    void pulse(long nsec = 0) {
        ASSERT_TRUE(rckit::write_pps_edge(edges, ++sequence, ++second, nsec));
    }

    // From power-up to ONCORE_ALMANAC for a channel count: identification,
    // five position messages, identification, self test, identification.
    void bring_up(const char* model, int channels) {
        up->state = ONCORE_CHECK_ID;
        feed(oc::identification(model, 1, 3));
        oc::posn p = P(channels);
        for (int i = 0; i < 5; ++i)
            feed(oc::position(p));
        ASSERT_EQ(up->state, ONCORE_HAVE_CHAN);
        feed(oc::identification(model, 1, 3));
        // Whether the driver asks for a reset here is left open. When it does, the receiver's Cf
        // answer and one more identification are needed before the self test.
        if (up->state == ONCORE_RESET_SENT) {
            feed(oc::message("Cf"));
            feed(oc::identification(model, 1, 3));
        }
        feed(oc::self_test(channels, 0));
        ASSERT_EQ(up->state, ONCORE_INIT);
        feed(oc::identification(model, 1, 3));
        ASSERT_EQ(up->state, ONCORE_ALMANAC);
    }
    // One second of a running receiver: the edge at the whole second, then
    // its position message (and TRAIM message).
    void run_second(oc::posn p, int traim = -1, bool reject = false, int8_t saw = 0) {
        // The edge comes first because pulse moves second on, and the message is then dated with
        // the new second. p is a copy, so the caller's date is untouched. A negative traim sends
        // no TRAIM message, and any other value sends one.
        pulse();
        p.when = oc::utc_of(second);
        feed(oc::position(p));
        if (traim >= 0) feed(oc::traim(p.channels, reject, saw));
    }
};

TEST(OncoreTable, LengthsAndLookupAreTheReceivers) {
    int rows = 0;
    // The table ends at the row with an empty identifier. Comparing the pointer from the lookup
    // with the row itself also proves that no two rows share an identifier.
    for (const oncore_message* m = oncore_messages; m->id[0] != '\0'; ++m, ++rows) {
        EXPECT_EQ(m->length, oc::message_length(m->id)) << m->id;
        EXPECT_EQ(oncore_find_message(m->id), m);
    }
    EXPECT_EQ(rows, 40);
    EXPECT_EQ(oncore_find_message("ea"), nullptr); // case matters
    EXPECT_EQ(oncore_find_message("Zz"), nullptr);
}

TEST(OncoreTable, CommandsByteForByte) {
    // Strings with zero octets need the stated length: without it the expected Hn command would
    // stop at its zero and be two octets long instead of three.
    struct Case {
        std::span<const uint8_t> cmd;
        std::string octets;
    } const cases[] = {
        {oncore_cmd_Cj, "Cj"},
        {oncore_cmd_Cg, std::string("Cg\x01", 3)},
        {oncore_cmd_AB, std::string("AB\x04", 3)},
        {oncore_cmd_Asx, std::string("As\x7f\xff\xff\xff\x7f\xff\xff\xff\x7f\xff\xff\xff\xff", 15)},
        {oncore_cmd_Bn, std::string("Bn\x01\x01\x00\x0a\x02", 7) + std::string(10, '\0')},
        {oncore_cmd_Enx, std::string("En\x00\x00\x00\x0a\x02", 7) + std::string(10, '\0')},
        {oncore_cmd_Gax, "Ga" + std::string(13, '\xff')},
        {oncore_cmd_Gb, "Gb" + std::string(10, '\0')},
        {oncore_cmd_Ayx, "Ay\xff\xff\xff\xff"},
        {oncore_cmd_Gd3, std::string("Gd\x03", 3)},
        {oncore_cmd_Hn0, std::string("Hn\x00", 3)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(body(c.cmd), c.octets);
    uint8_t frame[16];
    // Framing adds @@, a checksum and the two-octet end, which makes 2 + 2 + 1 + 2 = 7 octets for
    // Cj. A span of 6 is one short, and the result is 0 rather than a cut frame.
    ASSERT_EQ(oncore_frame(frame, oncore_cmd_Cj), 7U);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(frame), 7), oc::command("Cj"));
    EXPECT_EQ(oncore_frame(std::span(frame, 6), oncore_cmd_Cj), 0U); // no room
}

TEST_F(Oncore, FramingKeepsWhatMayBeginAMessage) {
    const std::string gc = oc::message("Gc", "\x01");
    std::string bad = gc;
    // The message is 8 octets long, so size - 3 is octet 5, the checksum; one flipped bit is
    // enough to spoil it.
    bad[bad.size() - 3] ^= 1;
    std::string bad_end = gc;
    bad_end[bad_end.size() - 1] = 'x';
    // Each string in reads arrives as a read of its own. answers is the number of Gc messages
    // accepted, seen by the log line each one causes, and left is what stays in the buffer for the
    // next read.
    struct Case {
        const char* what;
        std::vector<std::string> reads;
        int answers;
        unsigned left;
    } const cases[] = {
        {"one message", {gc}, 1, 0},
        {"two in one read", {gc + gc}, 2, 0},
        {"split over two reads", {gc.substr(0, 5), gc.substr(5)}, 1, 0},
        {"garbage before", {"xx@y" + gc}, 1, 0},
        {"a third @ costs the message", {"@" + gc}, 0, 5},
        {"a lone @ waits", {"abcdefg@"}, 0, 1},
        {"the lone @ goes on", {"abcdefg@", "@" + gc.substr(2)}, 1, 0},
        {"unknown kind drops four", {"@@Zz" + gc}, 1, 0},
        {"bad checksum", {bad + gc}, 1, 0},
        {"bad terminator", {bad_end + gc}, 1, 0},
        {"short waits", {gc.substr(0, 7)}, 0, 7},
    };
    // In the case with the third @ the nine octets start with @@@G. The identifier is taken as @G,
    // which is unknown, so four octets go and 9 - 4 = 5 stay, with the real start lost. With @@Zz
    // the same number is dropped, and the whole Gc message follows.
    for (const Case& c : cases) {
        rec.clear();
        up->rx_count = 0;
        for (const std::string& r : c.reads)
            feed(r);
        EXPECT_EQ(logged("PPS Control set to ON"), c.answers) << c.what;
        EXPECT_EQ(up->rx_count, c.left) << c.what;
    }
    // More than the buffer holds: the rest is dropped, the start kept.
    up->rx_count = 0;
    feed(std::string(490, 'x'));
    feed(std::string(9, 'y') + "@" + std::string(100, 'z'));
    EXPECT_LE(up->rx_count, ONCORE_RX_BUF);
}

TEST_F(Oncore, ConfigurationLines) {
    // Latitude and longitude are expected in milliarcseconds, height in centimetres, delay and
    // offset in nanoseconds. A mask of 0xff and a -1 in traim, chan or ppsctl stand for a setting
    // that no line gave or whose value was refused.
    struct Case {
        const char* text;
        double lat, lon, ht;
        uint32_t delay;
        int32_t offset;
        int mode;
        uint8_t mask;
        int8_t traim, chan, ppsctl, assert_edge;
        const char* status;
    } const cases[] = {
        {"LAT -38 30 0\nLON 10\nHT 100 F\nMODE 1\n", -138600000, 36000000, 3048, 0, 0, 1, 0xff, -1,
         -1, -1, 1, ""},
        {"LAT 38 -30 0\nLON -0 30\nHT 100\n", 138600000, -1800000, 10000, 0, 0, 0, 0xff, -1, -1, -1,
         1, ""},
        {"DELAY 50 NS\nMODE 3\n", 0, 0, 0, 50, 0, 4, 0xff, -1, -1, -1, 1, ""},
        {"delay = 0.5 us # comment\nmode 7", 0, 0, 0, 500, 0, 4, 0xff, -1, -1, -1, 1, ""},
        {"DELAY 1\nOFFSET 2 S\n", 0, 0, 0, 0, 0, 0, 0xff, -1, -1, -1, 1, ""},
        {"OFFSET 3 M\nMASK 90\n", 0, 0, 0, 0, 3000000, 0, 0xff, -1, -1, -1, 1, ""},
        {"MASK 89\nTRAIM NO\nCHAN 12\n", 0, 0, 0, 0, 0, 0, 89, 0, 12, -1, 1, ""},
        {"TRAIM OFF\nCHAN 7\nPPSCONTROL satellite\n", 0, 0, 0, 0, 0, 0, 0xff, 0, -1, 2, 1, ""},
        {"TRAIM\nPPSCONTROL continuous\nCLEAR\n", 0, 0, 0, 0, 0, 0, 0xff, 1, -1, 1, 0, ""},
        {"TRAIM YES\nCLEARLY\nASSERT\nSTATUS /var/Oncore.Status\n", 0, 0, 0, 0, 0, 0, 0xff, 1, -1,
         -1, 1, "/var/Oncore.Status"},
        {"shmem=/a/B\n\n   # only a comment\n", 0, 0, 0, 0, 0, 0, 0xff, -1, -1, -1, 1, "/a/B"},
    };
    // LAT -38 30 0 is -(38 * 3600 + 30 * 60) * 1000 = -138600000, and 100 feet are 3048 cm. The
    // sign is taken from the degrees: -30 minutes count as 30, and -0 30 still gives -1800000. A
    // DELAY without a unit is in seconds, so DELAY 1 is far out of range and leaves 0. MASK 90 is
    // refused where 89 is kept, and CHAN 7 is refused as well.
    for (const Case& c : cases) {
        fresh_unit();
        up->serial_fd = wire[1];
        oncore_parse_config(up, c.text, "/etc/ntp/ntp.oncore.0");
        EXPECT_DOUBLE_EQ(up->lat_mas, c.lat) << c.text;
        EXPECT_DOUBLE_EQ(up->lon_mas, c.lon) << c.text;
        EXPECT_NEAR(up->height_cm, c.ht, 1e-6) << c.text;
        EXPECT_EQ(up->cable_delay, c.delay) << c.text;
        EXPECT_EQ(up->pps_offset, c.offset) << c.text;
        EXPECT_EQ(up->init_mode, c.mode) << c.text;
        EXPECT_EQ(up->mask_angle, c.mask) << c.text;
        EXPECT_EQ(up->traim_config, c.traim) << c.text;
        EXPECT_EQ(up->chan_config, c.chan) << c.text;
        EXPECT_EQ(up->pps_control, c.ppsctl) << c.text;
        EXPECT_EQ(up->pps_assert, c.assert_edge) << c.text;
        // Keywords are read without regard to case, but the path keeps its capitals. SHMEM fills
        // the same field as STATUS.
        EXPECT_STREQ(up->status_path, c.status) << c.text;
    }
    EXPECT_TRUE(logged_prefix("PPS Cable delay of 1000000000.000000ns out of Range, ignored"));
    EXPECT_EQ(logged("Input Mode = 3, but no/incomplete position, mode set to 4"), 1);
    // The log is not emptied inside the loop, so this counts over the eleven cases: two give LAT,
    // LON and HT, and the other 11 - 2 = 9 complain.
    EXPECT_EQ(logged("ONCORE: incomplete data on /etc/ntp/ntp.oncore.0"), 9);
    // A complete position keeps modes 1 and 3; an unknown PPSCONTROL is named.
    rec.clear();
    oncore_parse_config(up, "LAT 1\nLON 2\nHT 3\nMODE 3\nPPSCONTROL sometimes\n", "f");
    EXPECT_EQ(up->init_mode, 3);
    EXPECT_EQ(up->position_known, 1);
    EXPECT_EQ(logged("Unknown value \"PPSCONTROL SOMETIMES\" for PPSCONTROL, ignored"), 1);
    // Long lines: past the 99th character nothing counts, not even as a line.
    fresh_unit();
    // CHAN 12 and the blanks make 7 + 100 = 107 characters, which puts MASK 5 behind the limit, so
    // the mask keeps its unset value.
    oncore_parse_config(up, "CHAN 12" + std::string(100, ' ') + "MASK 5\n", "f");
    EXPECT_EQ(up->chan_config, 12);
    EXPECT_EQ(up->mask_angle, 0xff);
}

TEST(OncoreModel, ClassifiedByTheFirstRuleThatMatches) {
    // The last letter does not settle the model alone: D5xxxG, S3xxxG and R6xxxG come out as three
    // different ones. Nor does the first, since PVT6xx and P273T12 differ too. R5 alone is too
    // little to go by and stays unknown, as does the empty text.
    struct Case {
        const char* text;
        int model;
    } const cases[] = {
        {"PVT6xx", ONCORE_PVT6},   {"A1234", ONCORE_BASIC},   {"B0001", ONCORE_VP},
        {"T8xxx", ONCORE_VP},      {"P273T12", ONCORE_M12},   {"R5122U", ONCORE_UT},
        {"R1xxxA", ONCORE_UT},     {"D5xxxG", ONCORE_UTPLUS}, {"S3xxxG", ONCORE_GTPLUS},
        {"R4xxxG", ONCORE_GTPLUS}, {"R6xxxG", ONCORE_SL},     {"R5xxxN", ONCORE_GT},
        {"R5", ONCORE_UNKNOWN},    {"Xyz", ONCORE_UNKNOWN},   {"", ONCORE_UNKNOWN},
    };
    for (const Case& c : cases)
        EXPECT_EQ(oncore_classify_model(c.text), c.model) << c.text;
}

TEST_F(Oncore, IdentificationAndChannelTest) {
    // In the third case the configuration says 6 channels while the model says 8. The log line
    // shows the model's number, but the configured one wins in up->channels, even though the
    // receiver answers with 8-channel messages.
    struct Case {
        const char* model;
        int8_t chan_config;
        const char* posn_kind; // what the receiver answers the channel test with
        int channels;
        const char* looks;
        const char* says;
    } const cases[] = {
        {"R5122U1234", -1, "Ea", 8, "This looks like an Oncore UT with version 1.3 firmware.",
         "Channels = 8, TRAIM = ON"},
        {"P273T12T11", -1, "Ha", 12, "This looks like an Oncore M12 with version 1.3 firmware.",
         "Channels = 12, TRAIM = UNKNOWN"},
        {"R5122U1234", 6, "Ea", 6, "This looks like an Oncore UT with version 1.3 firmware.",
         "Channels = 8, TRAIM = ON"},
    };
    for (const Case& c : cases) {
        fresh_unit();
        up->serial_fd = wire[1];
        up->chan_config = c.chan_config;
        up->state = ONCORE_CHECK_ID;
        rec.clear();
        sent();
        feed(oc::identification(c.model, 1, 3));
        EXPECT_EQ(logged(c.looks), 1) << c.model;
        EXPECT_EQ(logged(c.says), 1) << c.model;
        EXPECT_EQ(ids(), (std::vector<std::string>{"Ba", "Ea", "Ha"}));
        const int n = c.channels == 12 ? 12 : 8;
        for (int i = 0; i < 4; ++i)
            feed(oc::position(P(n)));
        EXPECT_EQ(up->state, ONCORE_CHECK_CHAN) << c.model;
        feed(oc::position(P(n)));
        EXPECT_EQ(up->state, ONCORE_HAVE_CHAN) << c.model;
        EXPECT_EQ(up->channels, c.channels) << c.model;
        EXPECT_EQ(up->id_timeout, 4);
        EXPECT_EQ(ids(), std::vector<std::string>{"Cj"});
        EXPECT_EQ(logged("state = ONCORE_HAVE_CHAN"), 1);
    }
}

TEST_F(Oncore, PowerUpToRunInOrderWithTheCommandsOfEachState) {
    up->init_mode = 4;
    up->state = ONCORE_CHECK_ID;
    feed(oc::identification("R5122U", 1, 3));
    for (int i = 0; i < 5; ++i)
        feed(oc::position({}));
    sent();
    // With the channel count known, the next identification brings the reset request Cf, and the
    // driver asks for the identification again only after the receiver has answered it. Each ids()
    // call empties the pipe, so each list holds the commands of one step.
    feed(oc::identification("R5122U", 1, 3));
    EXPECT_EQ(up->state, ONCORE_RESET_SENT);
    EXPECT_EQ(ids(), std::vector<std::string>{"Cf"});
    feed(oc::message("Cf"));
    EXPECT_EQ(ids(), (std::vector<std::string>{"Cg", "Cj"}));
    feed(oc::identification("R5122U", 1, 3));
    EXPECT_EQ(ids(), std::vector<std::string>{"Fa"});
    feed(oc::self_test(8, 0, 2));
    EXPECT_EQ(logged("GPS antenna: open (not connected)"), 1);
    EXPECT_EQ(ids(), std::vector<std::string>{"Cj"});
    feed(oc::identification("R5122U", 1, 3));
    EXPECT_EQ(ids(), (std::vector<std::string>{"Cg", "Bb", "Ek", "Aw", "AB", "Be", "Bd", "At", "Az",
                                               "Ay", "Ba", "Bn", "Ha", "Hn", "Ea"}));
    const char* states[] = {"ONCORE_CHECK_CHAN", "ONCORE_HAVE_CHAN", "ONCORE_RESET_SENT",
                            "ONCORE_TEST_SENT",  "ONCORE_INIT",      "ONCORE_ALMANAC"};
    // at is not put back between states, so the log has to show them in this order. A state that
    // is missing or out of place runs at to the end, and the states after it fail as well.
    std::size_t at = 0;
    for (const char* s : states) {
        const std::string want = std::string("ONCORE[0]: state = ") + s;
        while (at < rec.clockstats.size() && rec.clockstats[at].text != want)
            ++at;
        EXPECT_LT(at, rec.clockstats.size()) << s;
    }

    // Settling: four messages skipped, the fifth read (bad almanac: wait).
    feed(oc::message("At", std::string("\x02", 1)));
    oc::posn waiting = P(8, 0x01);
    for (int i = 0; i < 4; ++i)
        feed(oc::position(waiting));
    EXPECT_EQ(up->last_posn[0], 0);
    feed(oc::position(waiting));
    EXPECT_EQ(up->last_posn[0], '@');
    EXPECT_EQ(up->state, ONCORE_ALMANAC);
    sent();
    run_second({});
    EXPECT_EQ(up->state, ONCORE_RUN);
    EXPECT_EQ(logged("Have now loaded an ALMANAC"), 1);
    // The first pass after the wait: survey test, read-backs.
    EXPECT_EQ(ids(), (std::vector<std::string>{"En", "At", "Ay", "Az", "Ag"}));
    EXPECT_EQ(logged("SSstate = ONCORE_SS_TESTING"), 1);
    EXPECT_EQ(up->survey_state, ONCORE_SS_TESTING);

    // The TRAIM wait: nothing for five seconds; the receiver's survey answer.
    feed(oc::message("At", std::string("\x02", 1)));
    EXPECT_EQ(up->survey_state, ONCORE_SS_HW);
    for (int i = 0; i < 4; ++i)
        run_second({});
    // Five position messages have been handled in ONCORE_RUN without a stamp. One more would end
    // the wait with TRAIM off, as the next test shows, so the TRAIM message has to come before it.
    EXPECT_EQ(up->traim_wait, 6);
    EXPECT_FALSE(clk.assoc.assoc_flags & FLAG_PPS);
    // The first TRAIM message switches TRAIM on; the next second has a
    // date and its stamp.
    feed(oc::traim(8, false, -3));
    EXPECT_EQ(logged("ONCORE: Detected TRAIM, TRAIM = ON"), 1);
    EXPECT_EQ(logged("Using        TRAIM = 1"), 1);
    EXPECT_EQ(up->traim, 1);
    EXPECT_FALSE(clk.assoc.assoc_flags & FLAG_PPS);
    run_second({}, 1, false, -3);
    EXPECT_TRUE(clk.assoc.assoc_flags & FLAG_PPS);
    EXPECT_EQ(up->sawtooth, -3);
}

TEST_F(Oncore, WithoutTraimTheSixthMessageTakesTheFirstStamp) {
    bring_up("R5122U", 8);
    up->survey_state = ONCORE_SS_HW;
    for (int i = 0; i < 4; ++i)
        feed(oc::position({}));
    run_second({}); // the wait ends
    EXPECT_EQ(up->state, ONCORE_RUN);
    // The message above is the first in ONCORE_RUN and these four are the second to the fifth. The
    // one after the loop is the sixth, which gives up on TRAIM and takes a stamp in the same pass.
    for (int i = 0; i < 4; ++i) {
        run_second({});
        EXPECT_FALSE(clk.assoc.assoc_flags & FLAG_PPS) << i;
    }
    run_second({});
    EXPECT_EQ(logged("ONCORE: Did not detect TRAIM response, TRAIM = OFF"), 1);
    EXPECT_EQ(up->traim, 0);
    EXPECT_TRUE(clk.assoc.assoc_flags & FLAG_PPS);
    ASSERT_FALSE(rec.clockstats.empty());
    // The last line logged is the stamp's own. With TRAIM off, the x characters stand where a
    // TRAIM message would have given numbers.
    const std::string& line = rec.clockstats.back().text;
    EXPECT_TRUE(
        line.find(" rstat   20 dop  1.2 nsat  9,8 traim 0,x,x sigma xx neg-sawtooth xxx sat ") !=
        std::string::npos)
        << line;
}

TEST_F(Oncore, SurveyStartAndPpsOffsetReadBack) {
    // first_pass lists the commands sent on the first message in ONCORE_RUN. Units with 12
    // channels get Gd where one with 8 gets At, and the mode 3 case, which does no survey, gets
    // neither.
    struct Case {
        const char* what;
        int channels;
        int mode;
        uint8_t status_lo; // 12 channels: 0x10 the receiver surveys
        std::vector<std::string> first_pass;
        int survey_state;   // after the survey test
        const char* logged; // its line
    } const cases[] = {
        {"8 channels, mode 4",
         8,
         4,
         0,
         {"At", "Ay", "Az", "Ag", "Gj"},
         ONCORE_SS_SW,
         "Initiating software 3D site survey (10000 samples)"},
        {"12 channels, its own survey",
         12,
         2,
         0x10,
         {"Gd", "Ay", "Az", "Ag", "Gj"},
         ONCORE_SS_HW,
         "Initiating hardware 3D site survey"},
        {"12 channels, none of its own",
         12,
         4,
         0,
         {"Gd", "Ay", "Az", "Ag", "Gj"},
         ONCORE_SS_SW,
         "SSstate = ONCORE_SS_SW"},
        {"mode 3: no survey",
         8,
         3,
         0,
         {"Ay", "Az", "Ag", "Gj"},
         ONCORE_SS_DONE,
         "SSstate = ONCORE_SS_DONE"},
    };
    for (const Case& c : cases) {
        fresh_unit();
        up->serial_fd = wire[1];
        up->state = ONCORE_RUN;
        up->channels = static_cast<uint8_t>(c.channels);
        up->init_mode = static_cast<uint8_t>(c.mode);
        // Without this an 8-channel unit would be taken for a GT, as the last part of this test
        // shows.
        up->seen_posn_hold = 1;
        up->traim = 1; // stamps from TRAIM messages: none here
        up->pps_offset = 300;
        rec.clear();
        sent();
        oc::posn p = P(c.channels);
        p.status_lo = c.status_lo;
        feed(oc::position(p));
        EXPECT_EQ(ids(), c.first_pass) << c.what;
        // The first message made the driver send its questions. Six more pass with no answer to
        // them, which is long enough for the survey test to end and for the offset to be given up.
        for (int i = 0; i < 6; ++i)
            feed(oc::position(p));
        EXPECT_EQ(up->survey_state, c.survey_state) << c.what;
        EXPECT_EQ(logged(c.logged), 1) << c.what;
        // No answer to the PPS-offset read-back: the offset is dropped.
        EXPECT_EQ(up->pps_offset, 0) << c.what;
        EXPECT_EQ(logged("No @@Ay command, PPS OFFSET ignored"), 1) << c.what;
    }
    // 6 or 8 channels that never answered At are taken for a GT.
    fresh_unit();
    up->serial_fd = wire[1];
    up->state = ONCORE_RUN;
    up->channels = 8;
    rec.clear();
    sent();
    feed(oc::position(P(8)));
    EXPECT_EQ(logged("Not Good, no @@At command (no Position Hold), must be a GT/GT+"), 1);
    EXPECT_EQ(ids().front(), "Av");
}

TEST_F(Oncore, EachRefusedStampClearsThePpsBit) {
    bring_up("R5122U", 8);
    up->survey_state = ONCORE_SS_HW;
    for (int i = 0; i < 5; ++i)
        feed(oc::position({}));
    up->traim_wait = 0;
    up->traim = 0;
    run_second({});
    ASSERT_TRUE(clk.assoc.assoc_flags & FLAG_PPS);
    struct Case {
        const char* what;
        void (*arrange)(oncore_unit*);
        oc::posn posn;
        bool new_edge;
        const char* logged;
    } const cases[] = {
        {"no new edge",
         [](oncore_unit*) {},
         {},
         false,
         "ONCORE: oncore_get_timestamp, error serial pps"},
        {"survey done, not in position hold",
         [](oncore_unit* u) { u->survey_state = ONCORE_SS_DONE; }, P(8, 0x20), true, nullptr},
        {"bad almanac", [](oncore_unit*) {}, P(8, 0x21), true, nullptr},
        {"waiting for UTC", [](oncore_unit* u) { u->utc_wait_count = 2; }, {}, true, nullptr},
        {"no month", [](oncore_unit*) {}, dated(2027, 13, 1), true, nullptr},
    };
    for (const Case& c : cases) {
        up->survey_state = ONCORE_SS_HW;
        up->utc_wait_count = 0;
        // The bit is set again before each case, so finding it gone afterwards shows that this
        // case's message cleared it and not an earlier one.
        up->assoc->assoc_flags |= FLAG_PPS;
        c.arrange(up);
        rec.clear();
        // Without a pulse neither the edge nor second moves on, so the driver finds the edge it
        // has already used.
        if (c.new_edge) pulse();
        oc::posn p = c.posn;
        // Month 13 is itself what is tested, so that date stays; the other cases get the date of
        // the current second.
        if (p.when.month != 13) {
            p.when = oc::utc_of(second);
        }
        feed(oc::position(p));
        EXPECT_FALSE(clk.assoc.assoc_flags & FLAG_PPS) << c.what;
        if (c.logged != nullptr) {
            EXPECT_EQ(logged(c.logged), 1) << c.what;
        }
    }
    // In position hold after the survey: stamps flow again.
    up->survey_state = ONCORE_SS_DONE;
    up->utc_wait_count = 0;
    run_second(P(8, 0x08));
    EXPECT_TRUE(clk.assoc.assoc_flags & FLAG_PPS);
}

TEST_F(Oncore, TraimSawtoothProgramsTheNextEdgesOffset) {
    bring_up("P273T12", 12);
    up->survey_state = ONCORE_SS_HW;
    for (int i = 0; i < 5; ++i)
        feed(oc::position(P(12)));
    // The first TRAIM message ends the wait: no date was read during it.
    run_second(P(12), 1, false, 0);
    EXPECT_FALSE(clk.assoc.assoc_flags & FLAG_PPS);
    run_second(P(12), 1, false, -50);
    ASSERT_EQ(up->traim, 1);
    pps_params_t params{};
    ASSERT_EQ(time_pps_getparams(up->pps_handle, &params), 0);
    EXPECT_EQ(params.assert_off_tu.tspec.tv_sec, 0);
    // The offset programmed is the negated sum of pps_offset and the sawtooth: -(0 + -50) = 50 ns.
    EXPECT_EQ(params.assert_off_tu.tspec.tv_nsec, 50);
    // The next edge comes 50 ns later; printed after two truncations.
    rec.clear();
    run_second(P(12), 1, false, 0);
    ASSERT_FALSE(rec.clockstats.empty());
    const std::string& line = rec.clockstats.back().text;
    // In a 32-bit binary fraction 50 ns are 214.7 units. Cut to 214 they are 49.8 ns, and the
    // printed nanoseconds are cut again to 49.
    EXPECT_TRUE(line.find(".000000049 ") != std::string::npos) << line;
    EXPECT_TRUE(
        line.find(" rstat e000 dop  1.2 nsat  9,8 traim 1,0,0 sigma 20 neg-sawtooth   0 sat ") !=
        std::string::npos)
        << line;
    // A rejecting message skips the second.
    rec.clear();
    run_second(P(12), 1, true, 0);
    EXPECT_EQ(logged("BAD TRAIM"), 1);
    EXPECT_FALSE(clk.assoc.assoc_flags & FLAG_PPS);
    // Octet 141 set: four stamps skipped, then the next taken.
    up->utc_wait_set = 0;
    // The octet stays at 0xc0 throughout, yet the wait is over after these four: it runs once and
    // is not started again by each message.
    for (int i = 0; i < 4; ++i) {
        run_second(P(12, 0, 0xc0), 1, false, 0);
        EXPECT_FALSE(clk.assoc.assoc_flags & FLAG_PPS) << i;
    }
    run_second(P(12, 0, 0xc0), 1, false, 0);
    EXPECT_TRUE(clk.assoc.assoc_flags & FLAG_PPS);
    // A sigma of five digits fits.
    rec.clear();
    pulse();
    feed(oc::traim(12, false, 0, 65535));
    EXPECT_TRUE(rec.clockstats.back().text.find(" sigma 65535 ") != std::string::npos);
    // An offset near a second is programmed normalized.
    up->pps_offset = 999999000;
    pulse();
    // -(999999000 + 100) is -999999100 ns. Normalized, the nanoseconds must not be negative, which
    // gives -1 s and 900 ns.
    feed(oc::traim(12, false, 100));
    ASSERT_EQ(time_pps_getparams(up->pps_handle, &params), 0);
    EXPECT_EQ(params.assert_off_tu.tspec.tv_sec, -1);
    EXPECT_EQ(params.assert_off_tu.tspec.tv_nsec, 900);
}

TEST_F(Oncore, LeapSecondSources) {
    up->state = ONCORE_RUN;
    up->channels = 8;
    std::string posn = oc::position(dated(2027, 6, 19));
    // last_posn is filled directly to give the driver its date, 19 June 2027, without a position
    // message passing through the state machine.
    std::memcpy(up->last_posn, posn.data(), posn.size());
    // A leap message carries the offset now, the offset to come and the date of the change. From
    // 18 to 19 adds a second and from 18 to 17 deletes one, but a change dated December gives no
    // warning in June.
    struct Case {
        std::string msg;
        uint8_t pp_leap;
        const char* logged;
    } const cases[] = {
        {oc::leap_message(18, 19, 2027, 6, 30), LEAP_ADD_SEC, "Set pp.leap to LEAP_ADDSECOND"},
        {oc::leap_message(18, 19, 2027, 12, 31), LEAP_NONE, "Set pp.leap to LEAP_NOWARNING"},
        {oc::leap_message(18, 17, 2027, 6, 30), LEAP_DEL_SEC, "Set pp.leap to LEAP_DELSECOND"},
        {oc::message("Bj", std::string("\x01", 1)), LEAP_ADD_SEC, "Set pp.leap to LEAP_ADDSECOND"},
        {oc::message("Bj", std::string("\x02", 1)), LEAP_DEL_SEC, "Set pp.leap to LEAP_DELSECOND"},
        {oc::message("Bj", std::string("\x07", 1)), LEAP_NONE, "Set pp.leap to LEAP_NOWARNING"},
    };
    for (const Case& c : cases) {
        rec.clear();
        // 9 is none of the expected leap values, so the one found afterwards must have been
        // written by this message, LEAP_NONE included.
        clk.state.leap = 9;
        feed(c.msg);
        EXPECT_EQ(clk.state.leap, c.pp_leap);
        EXPECT_EQ(logged(c.logged), 1) << c.logged;
    }
    EXPECT_EQ(logged("Leap second removed (-1) before 2027-06-30/23:59:60"), 0);

    // The broadcast data: a leap 30 days ahead warns before the 20th only.
    for (int mday : {19, 20}) {
        posn = oc::position(dated(2027, 6, mday));
        std::memcpy(up->last_posn, posn.data(), posn.size());
        rec.clear();
        clk.assoc.leap = 9;
        sent();
        // Week 2460 (low eight bits 156) day 2; the leap at week +4, day 4: 30 days.
        feed(oc::broadcast_leap(18, (2460 + 4) & 0xff, 4, 19));
        feed(oc::broadcast_week(2460, 2));
        EXPECT_EQ(ids(), std::vector<std::string>{"Bl"});
        EXPECT_EQ(clk.assoc.leap, mday < 20 ? LEAP_ADD_SEC : LEAP_NONE) << mday;
        // The distance comes from the broadcast weeks and days, 4 * 7 + (4 - 2) = 30, and not from
        // the date in last_posn, so it is the same for both dates.
        EXPECT_EQ(logged("see Leap_Second (+1) in 30 days"), 1);
    }
}

TEST_F(Oncore, DailyLeapQueryFallsBackOnce) {
    up->leap_check_day = -1;
    std::string posn = oc::position(dated(2027, 6, 1));
    std::memcpy(up->last_posn, posn.data(), posn.size());
    oncore_check_leap_sec(up);
    EXPECT_EQ(ids(), std::vector<std::string>{"Gj"});
    // The first call sent Gj and these five wait in silence. The call after them is number 1 + 5 +
    // 1 = 7, which gives up on Gj and asks with Bj and Bl instead.
    for (int i = 0; i < 5; ++i)
        oncore_check_leap_sec(up);
    EXPECT_TRUE(ids().empty());
    oncore_check_leap_sec(up); // the seventh second without an answer
    EXPECT_EQ(ids(), (std::vector<std::string>{"Bj", "Bl"}));
    EXPECT_EQ(up->leap_msg_support, -1);
    posn = oc::position(dated(2027, 7, 2));
    std::memcpy(up->last_posn, posn.data(), posn.size());
    // A new day brings a new query, and with leap_msg_support at -1 Gj is not tried again.
    oncore_check_leap_sec(up);
    EXPECT_EQ(ids(), std::vector<std::string>{"Bl"}); // not June: no Bj
}

TEST_F(Oncore, PollsResendTheIdentificationThenShutDown) {
    // A budget of 4 allows three resends, going down to 3, 2 and 1. The fourth poll uses up the
    // last of it and shuts the driver down.
    up->id_timeout = 4;
    for (int i = 0; i < 3; ++i) {
        oncore_poll(0, &clk.assoc);
        EXPECT_EQ(ids(), std::vector<std::string>{"Cj"});
    }
    EXPECT_EQ(logged("Oncore: Resend @@Cj"), 3);
    oncore_poll(0, &clk.assoc);
    EXPECT_EQ(logged("Oncore: No response from @@Cj, shutting down driver"), 1);
    EXPECT_FALSE(running());
    up = nullptr;
    // Nothing is left to act: input, polls and shutdown find no unit.
    feed(oc::message("Gc", "\x01"));
    oncore_poll(0, &clk.assoc);
    oncore_shutdown(0, &clk.assoc);
    EXPECT_EQ(logged("PPS Control set to ON"), 0);
}

TEST_F(Oncore, CountdownReportsNoReplyAfterTwoQuietPolls) {
    up->poll_countdown = 2;
    for (int i = 0; i < 4; ++i)
        oncore_poll(0, &clk.assoc);
    // The countdown of 2 is used up before the four polls are over, and the event still comes just
    // once, while polls counts all four.
    EXPECT_EQ(rec.clock_events("clk_no_reply"), 1);
    EXPECT_EQ(clk.state.polls, 4U);
    EXPECT_EQ(up->polled, 1);
}

TEST_F(Oncore, HandlersThatShutTheDriverDownDropTheRestOfTheInput) {
    struct Case {
        const char* what;
        std::string msg;
        const char* logged;
    } const cases[] = {
        {"self test failed", oc::self_test(8, 0x05), "self test failed: result 05 00"},
        {"12-channel self test", oc::self_test(12, 0x01), "self test failed: result 01 00 00"},
        {"system failure", oc::message("Sz"), "Oncore: System Failure at Power On"},
    };
    for (const Case& c : cases) {
        if (up == nullptr) {
            up = new oncore_unit;
            oncore_init_unit(up, 0, &clk.assoc);
            clk.state.driver_unit = up;
            up->serial_fd = dup(wire[1]);
        }
        up->state = ONCORE_TEST_SENT;
        up->channels = c.msg[2] == 'I' ? 12 : 8;
        rec.clear();
        // Gc follows in the same read. Its log line would appear if the framing went on after the
        // handler had shut the driver down, working with a unit that is gone.
        feed(c.msg + oc::message("Gc", "\x01"));
        EXPECT_FALSE(running()) << c.what;
        EXPECT_EQ(logged(c.logged), 1) << c.what;
        EXPECT_EQ(logged("PPS Control set to ON"), 0) << c.what;
        up = nullptr;
        feed(oc::message("Gc", "\x01"));
        oncore_poll(0, &clk.assoc);
    }
    EXPECT_EQ(rec.clock_events("clk_fault"), 0); // the last case reports none
}

TEST_F(Oncore, ConfigurationAnswersAndPositionCommands) {
    rec.clear();
    // The four octets are a number with the high octet first: 0x01f4 = 500. The second Ay, with 1,
    // leaves the offset as it is.
    feed(oc::message("Ay", std::string("\x00\x00\x01\xf4", 4)));
    feed(oc::message("Ay", std::string("\x00\x00\x00\x01", 4)));
    EXPECT_EQ(up->pps_offset, 500);
    feed(oc::message("Az", std::string("\x00\x00\x01\xf4", 4)));
    EXPECT_EQ(logged("Cable delay is set to 500 ns"), 1);
    feed(oc::message("Ag", std::string("\x0a", 1)));
    EXPECT_EQ(logged("Satellite mask angle set to 10 degrees"), 1);
    feed(oc::message("Gc", std::string("\x07", 1)));
    EXPECT_EQ(logged("PPS Control set to ?"), 1);
    feed(oc::message("Bd", std::string("\x01\x05\x06\x07\x00\x00\x00\xff", 8)));
    EXPECT_EQ(logged("Bd: Almanac LOADED, week = 5, t = 6, 7 SVs: ff"), 1);

    // In mode 1 the 12-channel unit gets a single Ga where the 8-channel one gets Ad, Ae and Af,
    // and both get As before that. The mode 0 case gets none of these.
    struct Case {
        int channels;
        int mode;
        std::vector<std::string> ids;
    } const cases[] = {
        {8, 1, {"At", "Av", "As", "Au", "Ad", "Ae", "Af", "At"}},
        {12, 1, {"Gd", "As", "Au", "Ga", "Gd"}},
        {6, 0, {"At", "Av"}},
    };
    for (const Case& c : cases) {
        up->channels = static_cast<uint8_t>(c.channels);
        up->init_mode = static_cast<uint8_t>(c.mode);
        up->lat_mas = -138600000;
        up->lon_mas = 1;
        up->height_cm = 3048;
        sent();
        oncore_set_posn(up);
        const std::vector<std::string> cmds = sent();
        std::vector<std::string> got;
        for (const auto& s : cmds)
            got.push_back(s.substr(0, 2));
        EXPECT_EQ(got, c.ids) << c.channels;
        // As comes after one command with 12 channels and after two with 8, hence the index. Its
        // parameters are latitude, longitude and height, high octet first, then a zero octet:
        // -138600000 is f7bd21c0 and 3048 is 0be8.
        if (c.mode == 1) {
            EXPECT_EQ(cmds[c.channels == 12 ? 1 : 2],
                      std::string("As\xf7\xbd\x21\xc0\x00\x00\x00\x01\x00\x00\x0b\xe8\x00", 15));
        }
    }
}

} // namespace
