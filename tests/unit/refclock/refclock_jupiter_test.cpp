// The Rockwell Jupiter driver on a bare clock: its messages, the stream's
// resynchronization, the week and time-mark rules, the pairing of marks
// with PPS edges (through an edge file), the silent polls and the
// reconfigurations. What it writes goes to a pty and is read back.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "../libquor/log_capture.h"
#include "harness.h"
#include "pps_fake.h"
#include "quor/clock_iface.h"
#include "quor/systime.h"
#include "refclock/refclock_drivers.h"
#include "refclock/refclock_jupiter.h"
#include "refclock/refclock_lines.h"
#include "sim_clock.h"

namespace {

using bytes = std::vector<uint8_t>;

// The flags octet goes into the header as given; the default of 0 suits messages that play the
// receiver's part.
bytes message(uint16_t id, const std::vector<uint16_t>& words, uint8_t flags = 0) {
    bytes out(JUPITER_STREAM);
    out.resize(jupiter_frame(out, id, flags, words));
    return out;
}

// Stores a 32-bit value low word first at an even octet offset: offset 18 fills words 9 and 10.
// The vector must already reach that far.
void put32(std::vector<uint16_t>& w, std::size_t octet, uint32_t v) {
    w[octet / 2] = static_cast<uint16_t>(v);
    w[octet / 2 + 1] = static_cast<uint16_t>(v >> 16);
}

// A time mark: 14 words, the data checksum making 30 octets.
bytes time_mark(uint32_t set_time, uint32_t utc_week_secs, uint16_t valid = 3) {
    std::vector<uint16_t> w(14);
    put32(w, 0, set_time);
    put32(w, 16, utc_week_secs);
    // The two low bits are checked separately: 0 is an invalid mark, 1 a valid one not
    // synchronized to UTC, and 3 passes both checks.
    w[13] = valid;
    return message(JUPITER_O_PULSE, w);
}

// A position: 49 words, 100 octets.
bytes position(uint16_t week, uint32_t week_secs, uint16_t nav = 0) {
    std::vector<uint16_t> w(49);
    // Any nonzero value here makes the driver report the navigation solution as not valid.
    w[4] = nav;
    w[8] = week;
    put32(w, 18, week_secs);
    return message(JUPITER_O_GPOS, w);
}

// An identification: 53 words, 108 octets, four 20-octet texts.
bytes identification(const std::string& chans = "12", const std::string& version = "2.1") {
    // The texts start at octets 6, 26, 46 and 66, so each has 20 octets before the next begins.
    // Longer text is cut and shorter text is padded with zeros; a text of exactly 20 has no
    // terminator.
    std::vector<uint16_t> w(53);
    bytes octets(106, 0);
    const auto put_text = [&](std::size_t off, const std::string& t) {
        for (std::size_t i = 0; i < t.size() && i < 20; ++i)
            octets[off + i] = static_cast<uint8_t>(t[i]);
    };
    put_text(6, chans);
    put_text(26, version);
    put_text(46, "03/21/2027");
    put_text(66, "TIMING");
    for (std::size_t i = 0; i < w.size(); ++i)
        w[i] = static_cast<uint16_t>(octets[2 * i] | (octets[2 * i + 1] << 8));
    return message(JUPITER_O_ID, w);
}

bytes operator+(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Taking ints lets a list hold zeros and values above 0x7F without narrowing errors, and the
// string keeps its full length across the zeros.
std::string octets(std::initializer_list<int> list) {
    std::string s;
    for (int c : list)
        s.push_back(static_cast<char>(c));
    return s;
}

constexpr int64_t T0 = 1800000000; // Unix seconds of the first pulse
constexpr uint32_t T0_WEEK = (T0 - GPS_EPOCH_UNIX) / WEEKSECS;
// 460800 s, that is 5 days and 8 hours into the week, which is why the pairing test expects hour 8
// on a Friday.
constexpr uint32_t T0_SECS = (T0 - GPS_EPOCH_UNIX) % WEEKSECS;

// Drives the driver's functions directly, with no daemon timer: tests feed messages, write edges
// and call poll or control themselves. The fixture owns the unit, the PPS handle, the edge file
// and the line. A test that destroys the handle must also set it to null, or TearDown destroys it
// a second time.
class Jupiter : public ::testing::Test {
  protected:
    simclock::sim_clock clock{1.8e9};
    rckit::recorders rec;
    rckit::bare_clock clk{31};
    rckit::pty_device dev;
    jupiterunit& up = *new jupiterunit{};
    // The process id keeps test processes that run side by side from sharing one edge file.
    std::string edges = ::testing::TempDir() + "jupiter-edges." + std::to_string(getpid());
    int edge_fd = -1;
    int line_fd = -1;
    uint32_t sequence = 0;

    void SetUp() override {
        set_clock_iface(&clock);
        rckit::reset_daemon();
        ASSERT_TRUE(dev.ok());
        // The file has to exist before it is opened below. It starts at sequence 0, so the first
        // call of pulse, which counts up before writing, brings a new number.
        ASSERT_TRUE(rckit::write_pps_edge(edges, 0, 0, 0));
        edge_fd = open(edges.c_str(), O_RDWR);
        ASSERT_GE(edge_fd, 0);
        ASSERT_EQ(time_pps_create(edge_fd, &up.pps_handle), 0);
        // The assert edge is captured and its time is delivered as a timespec; capture_assert
        // below has to agree with this mode.
        up.pps_params.mode = PPS_CAPTUREASSERT | PPS_TSFMT_TSPEC;
        up.capture_assert = 1;
        up.peer = &clk.assoc;
        line_fd = refclock_open(dev.slave_path(), B9600, LINE_RAW); // as the driver opens it
        ASSERT_GT(line_fd, 0);
        clk.state.io.fd = line_fd;
        clk.state.io.receive = jupiter_receive;
        clk.state.driver_unit = &up;
        jupiter_config(&up);
        // Reading the pty back and clearing the records discards the traces of this first
        // configuration, so a test sees only what it causes itself.
        dev.written();
        rec.clear();
    }
    void TearDown() override {
        // The handle was made from edge_fd, so it goes before that descriptor is closed. It is
        // null when a test has already destroyed it.
        if (up.pps_handle != nullptr) time_pps_destroy(up.pps_handle);
        delete &up;
        clk.state.driver_unit = nullptr;
        close(line_fd);
        close(edge_fd);
        unlink(edges.c_str());
        rckit::reset_daemon();
        set_clock_iface(nullptr);
    }

    void feed(const bytes& b, lfp at = rckit::ntp_stamp(T0)) { rckit::inject(&clk.assoc, b, at); }
    // Each edge needs a new sequence number to count as new. The default of 1000 ns puts it one
    // microsecond after the second.
    void pulse(int64_t sec, long nsec = 1000) {
        ASSERT_TRUE(rckit::write_pps_edge(edges, ++sequence, sec, nsec));
    }
    bool logged(const std::string& text) const {
        for (const auto& s : rec.clockstats)
            if (s.text == text) return true;
        return false;
    }
    std::string stats() const {
        std::string all;
        for (const auto& s : rec.clockstats)
            all += s.text + "\n";
        return all;
    }
    // Second k after T0: its pulse, then 0.3 s later the time mark that
    // announces second k + 1.
    void second(int k, bool with_edge = true) {
        // Without the edge the sequence number stands still, so the mark arrives with no new pulse
        // to pair with.
        if (with_edge) pulse(T0 + k);
        feed(time_mark(static_cast<uint32_t>(100 * (k + 1)), T0_SECS + k + 1),
             rckit::ntp_stamp(T0 + k, 300000000));
    }
    void poll() { refclock_jupiter.poll(0, &clk.assoc); }
    // Sets the fudge values on the clock first, since the driver's control entry is called with
    // null in and out arguments and has to find them there.
    void control(uint8_t flags, double time2 = 0) {
        clk.state.fudge_flags = flags;
        clk.state.fudgetime2 = time2;
        refclock_jupiter.control(0, nullptr, nullptr, &clk.assoc);
    }
};

// Words go out low octet first: identifier 1108 is 0x0454, sent as 54 04. For the identification
// query the header words 0x81FF, 0x03F3, 0 and 0x0D00 sum to 0x92F2, and the checksum is the
// negative, 0x6D0E, sent as 0E 6D. Data gets its own checksum, so {0, 5} is followed by 0xFFFB; a
// message without data has none.
TEST(JupiterMessages, ChecksumsAndTheMessagesSent) {
    struct Case {
        uint16_t id;
        uint8_t flags;
        std::vector<uint16_t> data;
        std::string wire;
    } const cases[] = {
        {JUPITER_O_ID,
         JUPITER_FLAG_QUERY,
         {},
         octets({0xFF, 0x81, 0xF3, 0x03, 0, 0, 0, 0x0D, 0x0E, 0x6D})},
        {JUPITER_ALL,
         JUPITER_FLAG_CANCEL,
         {},
         octets({0xFF, 0x81, 0xFF, 0xFF, 0, 0, 0, 0x85, 0x02, 0xF9})},
        {JUPITER_O_PULSE,
         JUPITER_FLAG_LOG,
         {0, 1, 0},
         octets({0xFF, 0x81, 0x54, 0x04, 3, 0, 0, 0x65, 0xAA, 0x14, 0, 0, 1, 0, 0, 0, 0xFF, 0xFF})},
        {JUPITER_I_PLAT,
         JUPITER_FLAG_PLATFORM,
         {0, 5},
         octets({0xFF, 0x81, 0xC4, 0x04, 2, 0, 0, 0x05, 0x3B, 0x74, 0, 0, 5, 0, 0xFB, 0xFF})},
    };
    for (const Case& c : cases) {
        bytes out(64);
        out.resize(jupiter_frame(out, c.id, c.flags, c.data));
        EXPECT_EQ(std::string(out.begin(), out.end()), c.wire) << c.id;
        // Covered words and checksum sum to 0.
        EXPECT_EQ(jupiter_cksum(std::span(out).first(10)), 0) << c.id;
    }
    // One octet less than a bare header needs: the framing reports 0.
    bytes small(9);
    EXPECT_EQ(jupiter_frame(small, JUPITER_O_ID, 0, {}), 0U);
}

TEST_F(Jupiter, ConfigurationGoesOutInOrder) {
    // SetUp has already configured once and drained the output, so this second run is what gets
    // compared. The order is cancel everything, ask for the identification, request time marks and
    // positions, then set the platform.
    jupiter_config(&up);
    const std::string w = dev.written();
    const std::string expected =
        octets({0xFF, 0x81, 0xFF, 0xFF, 0, 0, 0, 0x85, 0x02, 0xF9}) +
        octets({0xFF, 0x81, 0xF3, 0x03, 0, 0, 0, 0x0D, 0x0E, 0x6D}) +
        std::string(reinterpret_cast<const char*>(message(1108, {0, 1, 0}, 0x65).data()), 18) +
        std::string(reinterpret_cast<const char*>(message(1000, {0, 1, 0}, 0x65).data()), 18) +
        std::string(reinterpret_cast<const char*>(message(1220, {0, 2}, 0x05).data()), 16);
    EXPECT_EQ(w, expected);
    // Notes that an identification is expected, so that its arrival is not taken for a reason to
    // reset the receiver.
    EXPECT_EQ(up.want_id, 1);
    EXPECT_EQ(up.last_week_secs, JUPITER_NO_WEEK_SECS);
    EXPECT_TRUE(logged("init receiver"));
}

// The stream: junk before the sync word, bad checksums, impossible sizes,
// and messages split or packed into buffers.
TEST_F(Jupiter, StreamFindsEveryCompleteCheckedMessage) {
    const bytes unknown = message(7, {});   // 10 octets, identifier 7
    const bytes unknown2 = message(9, {1}); // 14 octets
    bytes bad_header = unknown;
    // Octets 8 and 9 hold the header checksum, so one flipped bit spoils it and leaves the rest of
    // the header intact.
    bad_header[8] ^= 1;
    bytes bad_payload = unknown2;
    // Octets 10 and 11 are the single data word and 12 and 13 its checksum; the header still
    // checks out.
    bad_payload[12] ^= 1;
    // A header whose message could never fit the stream, checksum right.
    bytes huge = message(8, {});
    // 0x01FB words make 10 + 1014 + 2 = 1026 octets, two more than the stream holds.
    huge[4] = 0xFB; // 507 words
    huge[5] = 0x01;
    huge[8] = huge[9] = 0;
    // With a correct checksum the header passes that check, so it is the size that gets the
    // message refused.
    const uint16_t ck = jupiter_cksum(std::span(huge).first(8));
    huge[8] = static_cast<uint8_t>(ck);
    huge[9] = static_cast<uint8_t>(ck >> 8);

    // After a bad checksum or an impossible size the rest of the buffer is dropped too, so the
    // good message 7 behind it goes unreported and nothing is left. Junk is different: the search
    // goes on to the next FF 81. A final FF is kept because the 81 may come with the next buffer.
    struct Case {
        const char* what;
        std::vector<bytes> buffers;
        std::vector<std::string> said; // clockstats lines, in order
        int left;                      // octets left in the stream
    } const cases[] = {
        {"exactly ten octets", {unknown}, {"unknown message id 7"}, 0},
        {"resync 00 FF 00 FF 81",
         {bytes{0x00, 0xFF, 0x00} + unknown},
         {"syncing", "unknown message id 7"},
         0},
        {"split and packed",
         {bytes(unknown2.begin(), unknown2.begin() + 5),
          bytes(unknown2.begin() + 5, unknown2.end()) + unknown},
         {"unknown message id 9", "unknown message id 7"},
         0},
        {"bad header checksum", {bad_header + unknown}, {"bad header checksum!"}, 0},
        {"bad payload checksum", {bad_payload + unknown}, {"bad payload checksum!"}, 0},
        {"never fits",
         {huge + unknown, unknown},
         {"bad header: 507 data words", "unknown message id 7"},
         0},
        {"waits for the rest", {bytes(unknown2.begin(), unknown2.begin() + 12)}, {}, 12},
        {"a lone FF kept", {bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 0xFF}}, {"syncing"}, 1},
    };
    for (const Case& c : cases) {
        rec.clear();
        // Empties the stream, since the cases that wait for more input leave octets behind that
        // would run into the next one.
        up.stream_len = 0;
        for (const bytes& b : c.buffers)
            feed(b);
        std::vector<std::string> said;
        for (const auto& s : rec.clockstats)
            said.push_back(s.text);
        EXPECT_EQ(said, c.said) << c.what;
        EXPECT_EQ(up.stream_len, c.left) << c.what;
        // Input of every kind in the table, even junk or half a message, leaves two polls that may
        // pass in silence.
        EXPECT_EQ(up.polls_left, 2) << c.what;
    }
}

TEST_F(Jupiter, OverlongInputIsCutAtTheStreamsEnd) {
    // 10 + 800 + 2 = 812 octets, a long message that still fits the stream and must be handled.
    feed(message(9, std::vector<uint16_t>(400)));
    // A second buffer past the 1024 octets: the excess goes.
    const bytes junk(2000, 0x81);
    for (int i = 0; i < 3; ++i)
        feed(junk);
    EXPECT_LE(up.stream_len, JUPITER_STREAM);
    EXPECT_TRUE(logged("unknown message id 9"));
}

// The reported length leaves out the ten-octet header but includes the data checksum: one word
// gives 2 + 2 = 4, and a proper time mark 28 + 2 = 30.
TEST_F(Jupiter, WrongSizesAreBadFormat) {
    struct Case {
        uint16_t id;
        const char* said;
    } const cases[] = {
        {JUPITER_O_PULSE, "pulse: len 4 != 30"},
        {JUPITER_O_GPOS, "gpos: len 4 != 100"},
        {JUPITER_O_ID, "id: len 4 != 108"},
    };
    for (const Case& c : cases) {
        rec.clear();
        feed(message(c.id, {1}));
        EXPECT_TRUE(logged(c.said)) << stats();
        EXPECT_EQ(clk.state.status, CEVNT_BADREPLY);
    }
    EXPECT_EQ(clk.state.badformat, 3U);
}

// A time mark carries only seconds of the week, so the week is taken from the last position and
// moved by one when the two lie on different sides of a rollover. From 604790 to 5 is 15 s
// forward, so week 2000 becomes 2001; from 5 to 604790 is 15 s back, so 2001 becomes 2000.
// Position seconds of 604807 are first turned into second 7 of the next week.
TEST_F(Jupiter, TheWeekComesFromThePosition) {
    struct Case {
        const char* what;
        uint16_t week;
        uint32_t pos_secs;
        uint32_t mark_secs;
        uint32_t gps_week; // 0: "Unknown gweek"
    } const cases[] = {
        {"same week", 2000, 1000, 1001, 2000},
        {"mark after the rollover", 2000, 604790, 5, 2001},
        {"mark before the rollover", 2001, 5, 604790, 2000},
        {"seconds carried into the week", 2000, 604800 + 7, 8, 2001},
        {"invalid position", 0, 0, 5, 0},
    };
    for (const Case& c : cases) {
        // Configuring again forgets the last seconds of the week, so a case is not judged against
        // the mark of the one before.
        jupiter_config(&up);
        rec.clear();
        feed(position(c.week, c.pos_secs, c.week == 0 ? 1 : 0));
        feed(time_mark(100, c.mark_secs));
        EXPECT_EQ(up.gps_week, c.gps_week) << c.what << "\n" << stats();
        if (c.gps_week == 0) {
            EXPECT_TRUE(logged("gpos: Navigation solution not valid")) << stats();
            EXPECT_TRUE(logged("pulse: jupiter_parse_t: Unknown gweek")) << stats();
        }
    }
    // The first position line names the position's time.
    jupiter_config(&up);
    rec.clear();
    feed(position(2000, 604790));
    EXPECT_TRUE(logged("GPS Sat May 12 23:59:50 2018 (gweek/sweek 2000/604790)")) << stats();
}

// Each mark is compared with the one before. A repeated or jumping value is logged but does not
// change the week; a step from 604799 to 0 does, and counts as normal.
TEST_F(Jupiter, SecondsOfWeekAreWatched) {
    feed(position(2000, 604797));
    struct Step {
        uint32_t secs;
        std::string said; // "" nothing about the seconds
        uint32_t week;
    } const steps[] = {
        {604798, "", 2000},
        {604798, "gps sweek not incrementing (604798)", 2000},
        {604799, "", 2000},
        {0, "NEW gps week 2001", 2001},
        {5, "gps sweek jumped (was 0, now 5)", 2001},
    };
    uint32_t stime = 100;
    for (const Step& s : steps) {
        rec.clear();
        // The set time moves on by 100, a full second, so the guard against marks that come too
        // soon stays out of this test.
        feed(time_mark(stime += 100, s.secs));
        EXPECT_EQ(up.gps_week, s.week) << s.secs;
        if (!s.said.empty()) {
            EXPECT_TRUE(logged(s.said)) << stats();
            continue;
        }
        for (const auto& l : rec.clockstats)
            EXPECT_EQ(l.text.find("gps sweek"), std::string::npos) << l.text;
    }
}

TEST_F(Jupiter, TheFirmwareBugGuardDropsAMarkTooSoonAfterTheLast) {
    feed(position(T0_WEEK, T0_SECS));
    feed(time_mark(100, T0_SECS + 1));
    rec.clear();
    feed(time_mark(110, T0_SECS + 2)); // 0.10 s later
    EXPECT_TRUE(logged("avoided firmware bug (stime 1.10, laststime 1.00)")) << stats();
    // The dropped mark leaves no trace in the unit: the seconds are still those of the first one.
    EXPECT_EQ(up.last_week_secs, T0_SECS + 1);
    rec.clear();
    // A set time of 210 is a full second or more past both earlier marks, so this one is accepted.
    feed(time_mark(210, T0_SECS + 2));
    EXPECT_EQ(up.last_week_secs, T0_SECS + 2);
    EXPECT_TRUE(rec.clockstats.size() == 1) << stats();
}

TEST_F(Jupiter, MarksPairWithTheFollowingEdges) {
    feed(position(T0_WEEK, T0_SECS));
    // First mark: it only announces.
    second(-1);
    EXPECT_EQ(clk.state.ring_put, 0);
    EXPECT_TRUE(logged("UTC <none> (gweek/sweek " + std::to_string(T0_WEEK) + "/" +
                       std::to_string(T0_SECS) + ")"))
        << stats();
    // From the second mark on a sample each, the edge a microsecond late.
    for (int k = 0; k < 3; ++k)
        second(k);
    EXPECT_EQ(clk.state.ring_put, 3);
    // The third sample sits at index 3 because the ring index moves on before storing. Its value
    // is the announced second minus the edge time.
    EXPECT_NEAR(clk.state.samples[3], -1e-6, 1e-9);
    EXPECT_EQ(clk.state.hour, 8);
    EXPECT_EQ(clk.state.minute, 0);
    // The last edge belongs to T0 + 2, while the mark that arrived after it already names T0 + 3.
    // The log line below shows both: UTC 08:00:02 beside the seconds of the coming pulse.
    EXPECT_EQ(clk.state.second, 2);
    EXPECT_TRUE(logged("UTC Fri Jan 15 08:00:02 2027 (gweek/sweek " + std::to_string(T0_WEEK) +
                       "/" + std::to_string(T0_SECS + 3) + ")"))
        << stats();
    // A mark without a new edge stores nothing.
    second(3, false);
    EXPECT_EQ(clk.state.ring_put, 3);
    // A poll wants the next sample delivered.
    poll();
    second(4);
    ASSERT_EQ(rec.samples.size(), 1U);
    EXPECT_NEAR(rec.samples[0].offset, -1e-6, 1e-9);
    EXPECT_EQ(up.poll_pending, 0);
    EXPECT_EQ(clk.state.last_ref, clk.state.last_rec);
}

TEST_F(Jupiter, AMarkSoonAfterItsPulseAnnouncesTheNext) {
    control(0, 0.5); // early_limit 0.5 s
    feed(position(T0_WEEK, T0_SECS));
    second(-1);
    second(0); // 0.3 s after the pulse: the edge counts as the next second's
    ASSERT_EQ(clk.state.ring_put, 1);
    // The mark comes 0.3 s after its edge, inside the limit of 0.5 s, so the sample lies a whole
    // second below the -0.000001 it would have without the limit.
    EXPECT_NEAR(clk.state.samples[1], -1.000001, 1e-9);
}

TEST_F(Jupiter, InvalidMarksAreBadTime) {
    feed(position(T0_WEEK, T0_SECS));
    struct Case {
        uint16_t valid;
        const char* said;
    } const cases[] = {{0, "pulse: time mark not valid"},
                       {1, "pulse: time mark not sync'ed to UTC"}};
    uint32_t stime = 100;
    for (const Case& c : cases) {
        rec.clear();
        pulse(T0);
        // The set time advances by a second each round, so it is the validity bits and not the
        // firmware guard that reject the mark.
        feed(time_mark(stime += 100, T0_SECS + 1, c.valid));
        EXPECT_TRUE(logged(c.said)) << stats();
        EXPECT_EQ(clk.state.status, CEVNT_BADTIME);
    }
    EXPECT_EQ(clk.state.ring_put, 0);
}

TEST_F(Jupiter, NoSampleWithoutAPpsHandle) {
    time_pps_destroy(up.pps_handle);
    // Set to null so that TearDown does not destroy the handle again.
    up.pps_handle = nullptr;
    feed(position(T0_WEEK, T0_SECS));
    for (int k = -1; k < 4; ++k)
        second(k);
    EXPECT_EQ(clk.state.ring_put, 0);
    // A nonzero result means there is no edge to use, here because there is no handle.
    EXPECT_EQ(jupiter_pps(&up), 1);
}

// Two polls pass in silence after a message; from the third on, each counts as no reply and sends
// the identification query. Since want_id is then 0, the answer shows that the receiver is back,
// and it is reset and configured anew. That configuration asks for an identification itself and
// sets want_id, so its answer does not start another round.
TEST_F(Jupiter, SilentPollsResetTheReceiver) {
    feed(position(T0_WEEK, T0_SECS)); // a message: two polls may pass
    poll();
    poll();
    EXPECT_EQ(rec.clock_events("clk_no_reply"), 0);
    EXPECT_EQ(dev.written(), "");
    for (int i = 1; i <= 2; ++i) {
        poll();
        EXPECT_EQ(clk.state.noreply, static_cast<uint32_t>(i));
        EXPECT_EQ(dev.written(), octets({0xFF, 0x81, 0xF3, 0x03, 0, 0, 0, 0x0D, 0x0E, 0x6D}));
        EXPECT_EQ(up.want_id, 0);
    }
    EXPECT_EQ(clk.state.polls, 4U);
    // The reply to that query was not asked for by a configuration.
    rec.clear();
    feed(identification() + message(7, {}));
    EXPECT_TRUE(logged("12 chan ver 2.1, 03/21/2027 (TIMING)")) << stats();
    EXPECT_TRUE(logged("reset receiver"));
    EXPECT_TRUE(logged("init receiver"));
    EXPECT_FALSE(logged("unknown message id 7")); // the rest of the stream went
    // The full configuration again: 10 + 10 + 18 + 18 + 16 octets.
    EXPECT_EQ(dev.written().size(), 72U);
    EXPECT_EQ(up.want_id, 1);
    EXPECT_EQ(up.polls_left, 2);
    // The reply the configuration asked for resets nothing.
    rec.clear();
    feed(identification());
    EXPECT_FALSE(logged("reset receiver"));
    EXPECT_EQ(up.want_id, 0);
}

TEST_F(Jupiter, IdentificationTextsAreBoundedAndPrintable) {
    LogCapture log;
    // The 20 characters fill their field with no terminator, so reading must stop at the field's
    // end and not run on into the version. The newline and the control character are shown as
    // question marks.
    feed(identification(std::string(20, 'C'), "a\nb\x01"));
    EXPECT_TRUE(logged(std::string(20, 'C') + " chan ver a?b?, 03/21/2027 (TIMING)")) << stats();
    EXPECT_TRUE(log.contains("jupiter_receive: " + std::string(20, 'C') + " chan ver"))
        << log.text();
}

// Only a change of CLK_FLAG2 sends a new configuration. Its platform message takes the last 16 of
// 72 octets, hence the offset 56, and carries 5 with the flag set and 2 without.
TEST_F(Jupiter, TheMovingFlagReconfigures) {
    control(CLK_FLAG2);
    EXPECT_TRUE(logged("mode switch: reset receiver"));
    EXPECT_TRUE(logged("mobile platform"));
    const std::string w = dev.written();
    ASSERT_EQ(w.size(), 72U);
    EXPECT_EQ(w.substr(56),
              std::string(reinterpret_cast<const char*>(message(1220, {0, 5}, 0x05).data()), 16));
    // Another fudge change or a read: no new configuration.
    rec.clear();
    control(CLK_FLAG2 | CLK_FLAG4, 0.25);
    EXPECT_EQ(dev.written(), "");
    EXPECT_FALSE(logged("mode switch: reset receiver"));
    EXPECT_EQ(up.early_limit, lfp_from_double(0.25));
    // Dropping CLK_FLAG2 is a change as well, so the receiver is configured back. The negative
    // time2 is used by its size: -0.5 gives a limit of 0.5 s.
    control(CLK_FLAG4, -0.5);
    EXPECT_EQ(up.early_limit, lfp_from_double(0.5));
    EXPECT_EQ(dev.written().substr(56),
              std::string(reinterpret_cast<const char*>(message(1220, {0, 2}, 0x05).data()), 16));
}

TEST_F(Jupiter, TheClearEdgeIsRefusedAndAReadWithoutHandleLogsNothing) {
    LogCapture log;
    // CLK_FLAG3 selects the clear edge. The choice is stored in capture_assert even though the PPS
    // interface refuses it.
    control(CLK_FLAG3);
    EXPECT_EQ(up.capture_assert, 0);
    EXPECT_TRUE(log.contains("refclock_jupiter: invalid capture edge 0")) << log.text();
    time_pps_destroy(up.pps_handle);
    up.pps_handle = nullptr;
    LogCapture quiet;
    // Without a handle there is no capture edge to set, so switching back to the assert edge
    // passes silently.
    control(0);
    EXPECT_EQ(quiet.text(), "");
}

} // namespace
