// The modem shim's log as ptyplay follows it, its inputs file, and the
// line settings "expect line" compares.
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "line_check.h"
#include "modem_log.h"

namespace {

// The fraction is scaled by its number of digits, so .250000 becomes 250000000 ns. The bad lines
// lack the point, the device, or a level of 0 or 1, or carry something extra; ten fraction digits
// are more than nanoseconds can hold.
TEST(ModemLog, LinesAreReadWholeAndChecked) {
    const auto l = rckit::parse_modem_log_line("1800000012.250000 /dev/pts/3 RTS 1 DTR 0");
    ASSERT_TRUE(l.has_value());
    EXPECT_EQ(l->sec, 1800000012);
    EXPECT_EQ(l->nsec, 250000000);
    EXPECT_EQ(l->device, "/dev/pts/3");
    EXPECT_EQ(l->rts, 1);
    EXPECT_EQ(l->dtr, 0);
    for (const char* bad :
         {"", "1800000012 /dev/pts/3 RTS 1 DTR 0", "1800000012.25 RTS 1 DTR 0",
          "1800000012.25 /dev/pts/3 RTS 2 DTR 0", "1800000012.25 /dev/pts/3 RTS 1 DTR 0 x",
          "x.25 /dev/pts/3 RTS 1 DTR 0", "1800000012.1234567890 /dev/pts/3 RTS 1 DTR 0"})
        EXPECT_FALSE(rckit::parse_modem_log_line(bad).has_value()) << bad;

    rckit::modem_log_lines lines;
    std::vector<std::string> got;
    // Takes out every line that is complete by now. What it finds is added to got, so the later
    // checks count from the first feed on.
    const auto take = [&] {
        while (const auto t = lines.next())
            got.push_back(*t);
    };
    // The second line is cut in the middle of "RTS", as a read of a growing file may cut it. The
    // next feed completes it, and only then may it come out.
    lines.feed("1.5 /dev/pts/1 RTS 1 DTR 0\n2.0 /dev/pts/1 RT");
    take();
    EXPECT_EQ(got, (std::vector<std::string>{"1.5 /dev/pts/1 RTS 1 DTR 0"})); // the rest waits
    lines.feed("S 0 DTR 0\n");
    take();
    ASSERT_EQ(got.size(), 2U);
    EXPECT_EQ(got[1], "2.0 /dev/pts/1 RTS 0 DTR 0");
    lines.feed(std::string(1000, 'x')); // no line is that long: dropped up to its end
    // The "yyy" still belongs to the overlong line of the feed before. The dropping has to last
    // across feeds until the newline, or "yyy" would come out as a line of its own.
    lines.feed("yyy\n3.0 /dev/pts/1 RTS 1 DTR 1\n");
    take();
    ASSERT_EQ(got.size(), 3U);
    EXPECT_EQ(got[2], "3.0 /dev/pts/1 RTS 1 DTR 1");
}

TEST(ModemLog, AFollowerReadsOnePtysLinesFromWhereTheLogEnded) {
    // mkdtemp writes the name it chose over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/modemlogXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/modem.log";
    // The stream is a temporary, closed at the end of the statement. The text is thus in the file
    // before the follower reads next.
    const auto append = [&](const char* text) { std::ofstream(path, std::ios::app) << text; };
    // Turns the DTR levels into a string of digits, so one comparison checks their number, values
    // and order.
    const auto dtrs = [](const std::vector<rckit::modem_log_line>& lines) {
        std::string out;
        for (const auto& l : lines)
            out += std::to_string(l.dtr);
        return out;
    };
    append("1.0 /dev/pts/1 RTS 0 DTR 1\n"); // of an earlier run
    rckit::modem_log_follower f;
    // The log already holds a line when following starts, so the first call to next must find
    // nothing.
    f.start(path);
    EXPECT_TRUE(f.active());
    EXPECT_TRUE(f.next("/dev/pts/1").empty());
    // The middle line is for another pty and is passed over, which leaves the levels 0 and 1 in
    // file order.
    append("2.0 /dev/pts/1 RTS 0 DTR 0\n2.5 /dev/pts/2 RTS 0 DTR 1\n3.0 /dev/pts/1 RTS 1 DTR 1\n");
    const auto got = f.next("/dev/pts/1");
    EXPECT_EQ(dtrs(got), "01");
    ASSERT_EQ(got.size(), 2U);
    EXPECT_EQ(got[1].sec, 3);
    EXPECT_EQ(got[1].rts, 1);
    // Lines once read are not given again.
    EXPECT_TRUE(f.next("/dev/pts/1").empty());

    // A log made after the start is read from its beginning.
    const std::string later = std::string(dir) + "/later.log";
    rckit::modem_log_follower g;
    // The file does not exist yet. Starting and asking must both bear that, and the first line
    // written later must not be skipped as old.
    g.start(later);
    EXPECT_TRUE(g.next("/dev/pts/1").empty());
    std::ofstream(later) << "4.0 /dev/pts/1 RTS 0 DTR 1\n";
    EXPECT_EQ(dtrs(g.next("/dev/pts/1")), "1");

    rckit::modem_log_follower none;
    // An empty path means no log at all: the follower stays inactive, and asking it is harmless.
    none.start("");
    EXPECT_FALSE(none.active());
    EXPECT_TRUE(none.next("/dev/pts/1").empty());
    // The files go first, because rmdir removes only an empty directory.
    std::remove(path.c_str());
    std::remove(later.c_str());
    rmdir(dir);
}

// Formatting and parsing must agree on all four combinations, and the exact text is checked as
// well, so that the two cannot drift together. Parsing is strict: upper case, both inputs, levels
// 0 or 1 and nothing after them.
TEST(ModemLog, InputsFileRoundTrips) {
    for (const rckit::modem_inputs in : {rckit::modem_inputs{0, 0}, rckit::modem_inputs{1, 0},
                                         rckit::modem_inputs{0, 1}, rckit::modem_inputs{1, 1}}) {
        const auto back = rckit::parse_modem_inputs(rckit::format_modem_inputs(in));
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->dsr, in.dsr);
        EXPECT_EQ(back->dcd, in.dcd);
    }
    EXPECT_EQ(rckit::format_modem_inputs({1, 0}), "DSR 1 DCD 0\n");
    for (const char* bad : {"", "DSR 1", "DSR 1 DCD 2\n", "DSR 1 DCD 0 x", "dsr 1 dcd 0"})
        EXPECT_FALSE(rckit::parse_modem_inputs(bad).has_value()) << bad;
}

TEST(LineCheck, SpeedStopBitsModeAndTimersAreCompared) {
    termios t{};
    cfmakeraw(&t);
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    // Set outright, since the description names both values and the comparison below depends on
    // them.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    const rckit::line_settings have = rckit::settings_of(t);
    EXPECT_EQ(rckit::describe_line(have), "9600 8N1 raw vmin 1 vtime 0");
    // In a wanted setting, -1 for vmin or vtime means that it is not compared. A value of 0 or
    // more must match exactly, as the rows with vmin 0 and vtime 5 show.
    struct Case {
        long speed;
        int stop_bits;
        bool raw;
        int vmin;
        int vtime;
        bool meets;
    } const cases[] = {
        {9600, 1, true, -1, -1, true},   {9600, 1, true, 1, 0, true},
        {4800, 1, true, -1, -1, false},  {9600, 2, true, -1, -1, false},
        {9600, 1, false, -1, -1, false}, {9600, 1, true, 0, -1, false},
        {9600, 1, true, -1, 5, false},
    };
    for (const Case& c : cases) {
        rckit::line_settings want;
        want.speed = c.speed;
        want.stop_bits = c.stop_bits;
        want.raw = c.raw;
        want.vmin = c.vmin;
        want.vtime = c.vtime;
        want.data_bits = 7; // never compared: a pty shows 8 bits
        want.parity = 'E';
        EXPECT_EQ(rckit::line_meets(have, want), c.meets) << c.speed << " " << c.stop_bits;
    }
    // The character size is a field of several bits, so it is cleared before CS7 is put in; or-ing
    // CS7 onto CS8 would leave 8 bits. PARENB turns parity on, PARODD makes it odd, and CSTOPB
    // asks for two stop bits.
    t.c_cflag = (t.c_cflag & ~CSIZE) | CS7 | PARENB | PARODD | CSTOPB;
    t.c_lflag |= ICANON;
    EXPECT_EQ(rckit::describe_line(rckit::settings_of(t)), "9600 7O2 canonical vmin 1 vtime 0");
}

} // namespace
