// Opening and setting up clock devices (on a pty), and lines and raw
// octets taken out of receive buffers.
#include <dirent.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "../libquor/log_capture.h"
#include "harness.h"
#include "modem_double.h"
#include "quor/recvbuff.h"
#include "refclock/refclock_lines.h"

namespace {

// Tests the path from a device name to usable input: opening and setting up a terminal, then
// taking printable lines or raw octets out of a receive buffer. The extraction tests use buffers
// made by this helper, which copies the data without a length check, so callers must stay within
// the buffer's size. The device tests open the slave side of a pty and read its settings back,
// with a modem double standing in for the status lines that decide about carrier handling. Log
// capture and a count of open descriptors show what a refused open leaves behind.
std::unique_ptr<recvbuf> buffer(std::string_view data, lfp when = {3900000000U, 0x40000000}) {
    auto rb = std::make_unique<recvbuf>();
    std::memcpy(rb->recv_buffer, data.data(), data.size());
    rb->recv_length = static_cast<int>(data.size());
    rb->recv_time = when;
    rb->fd = 7;
    return rb;
}

// Counts the entries of /proc/self/fd, so it needs Linux. Listing the directory takes a descriptor
// itself, which appears among the entries and is subtracted again.
int open_descriptors() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n - 1; // the directory's own
}

TEST(Lines, LineKeepsPrintableCharactersAndLeavesAnOldLineWhenNoneCame) {
    struct Case {
        std::string data;
        std::size_t size;
        int placed;
        const char* line; // what the line holds afterwards
    } const cases[] = {
        {"12:34\r\n", 16, 5, "12:34"},
        {std::string("a\x01\x7f\xff\xb1\x80z", 7), 16, 3, "a1z"},
        {"0123456789", 4, 3, "012"},
        {"\r\n", 16, 0, "old"},
        {"", 16, 0, "old"},
        {"12:34", 1, 0, "old"}, // no room but for the NUL
    };
    for (const Case& c : cases) {
        char line[16] = "old";
        const auto rb = buffer(c.data);
        lfp when{};
        // The second case shows that the high bit is stripped before the test for printable
        // characters: 0xff becomes 0x7f and is dropped, 0xb1 becomes 0x31, the digit 1, and 0x80
        // becomes NUL and is dropped. That leaves a1z. In the third case a size of 4 gives three
        // characters and the NUL.
        EXPECT_EQ(refclock_gtlin(rb.get(), std::span<char>(line, c.size), &when), c.placed)
            << c.data;
        EXPECT_STREQ(line, c.line) << c.data;
        // With room for the NUL alone the time is left unchecked.
        if (c.size > 1) {
            EXPECT_EQ(when, rb->recv_time);
        }
    }
    // An empty line buffer is left alone.
    const auto rb = buffer("abc");
    lfp when{};
    EXPECT_EQ(refclock_gtlin(rb.get(), std::span<char>(), &when), 0);
}

TEST(Lines, RawKeepsEveryOctetAndRoomForTheNul) {
    std::string data(20, '\0');
    // Steps of 13 put 0, 13 and 26 among the first nine octets, control codes that the line reader
    // would drop.
    for (int i = 0; i < 20; ++i)
        data[static_cast<std::size_t>(i)] = static_cast<char>(i * 13);
    const auto rb = buffer(data);
    char out[10];
    // The filler makes the NUL in the last place visible as something the function wrote.
    std::memset(out, 'x', sizeof out);
    lfp when{};
    ASSERT_EQ(refclock_gtraw(rb.get(), out, &when), 9);
    EXPECT_EQ(std::memcmp(out, data.data(), 9), 0);
    EXPECT_EQ(out[9], '\0');
    EXPECT_EQ(when, rb->recv_time);
    char one[1] = {'x'};
    EXPECT_EQ(refclock_gtraw(rb.get(), one, &when), 0);
    EXPECT_EQ(one[0], '\0');
    EXPECT_EQ(refclock_gtraw(rb.get(), std::span<char>(), &when), 0);
    // A buffer whose length field says more than it holds is read only so far.
    rb->recv_length = 1 << 30;
    // Larger than a receive buffer, so the buffer's own size sets the limit and not the room in
    // the output.
    char big[4096];
    EXPECT_EQ(refclock_gtraw(rb.get(), big, &when), static_cast<int>(RX_BUFF_SIZE));
}

TEST(Lines, OpenNeverHandsOutDescriptorZero) {
    rckit::pty_device dev;
    ASSERT_TRUE(dev.ok());
    const int saved_stdin = dup(0);
    ASSERT_GE(saved_stdin, 0);
    // open returns the lowest free number, so with 0 closed a plain open of the device would get
    // 0.
    close(0);
    const int fd = refclock_open(dev.slave_path(), B9600, LINE_STD);
    // Must be looked up before standard input is restored, since dup2 makes descriptor 0 valid
    // again. It shows that the driver did not keep 0 open as a leftover.
    const bool zero_closed = fcntl(0, F_GETFD) == -1;
    dup2(saved_stdin, 0);
    close(saved_stdin);
    EXPECT_GT(fd, 0);
    EXPECT_TRUE(zero_closed);
    if (fd > 0) close(fd);
}

TEST(Lines, OpenRefusesWhatIsNoTerminalAndKeepsNoDescriptor) {
    const std::string file =
        ::testing::TempDir() + "refclock-lines-file." + std::to_string(getpid());
    close(open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    const std::string fifo =
        ::testing::TempDir() + "refclock-lines-fifo." + std::to_string(getpid());
    // mkfifo fails if the name exists, so a leftover of an earlier run with the same process
    // number is removed first.
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        const char* logged;
        int err;
    } const cases[] = {
        {file, "tcgetattr: Inappropriate ioctl for device", ENOTTY},
        {fifo, "tcgetattr: Inappropriate ioctl for device", ENOTTY},
        {"/nonexistent/gps0", "refclock_open /nonexistent/gps0: No such file or directory", ENOENT},
    };
    for (const Case& c : cases) {
        LogCapture log;
        // Counted after the log capture is set up, so that whatever the capture holds open is in
        // both counts.
        const int before = open_descriptors();
        // Cleared so that the value checked below comes from this call. It must also survive the
        // closing of the descriptor that the function had opened.
        errno = 0;
        EXPECT_EQ(refclock_open(c.path.c_str(), B4800, LINE_STD), -1) << c.path;
        EXPECT_EQ(errno, c.err) << c.path;
        EXPECT_EQ(open_descriptors(), before) << c.path;
        EXPECT_TRUE(log.contains(c.logged)) << log.text();
    }
    unlink(file.c_str());
    unlink(fifo.c_str());
}

// A pty keeps 8 data bits without parity whatever it is told (odd parity
// still shows), so the character size and parity enable are not compared.
constexpr tcflag_t pty_keeps = PARODD | CREAD | CLOCAL;

TEST(Lines, SetupSetsTheLineAsTheFlagsSay) {
    rckit::modem_double modem;
    struct Case {
        unsigned speed;
        unsigned flags;
        bool dsr;
        tcflag_t iflag, oflag, cflag_bits, lflag;
        cc_t vmin;
    } const cases[] = {
        {B9600, LINE_STD, false, IGNBRK | IGNPAR | ICRNL, 0, CS8 | CREAD | CLOCAL, ICANON, 0},
        {B4800, LINE_7O1, false, IGNBRK | IGNPAR | ICRNL, 0, CS7 | PARENB | PARODD | CREAD | CLOCAL,
         ICANON, 0},
        {B19200, LINE_RAW, false, 0, 0, CS8 | CREAD | CLOCAL, 0, 1},
        {B9600, LINE_ECHO, false, IGNBRK | IGNPAR | ICRNL, 0, CS8 | CREAD | CLOCAL, ICANON | ECHO,
         0},
        {B9600, LINE_REMOTE, true, IGNBRK | IGNPAR | ICRNL, 0, CS8 | CREAD, ICANON, 0},
        {B9600, LINE_REMOTE, false, IGNBRK | IGNPAR | ICRNL, 0, CS8 | CREAD | CLOCAL, ICANON, 0},
        {B9600, LINE_STD, true, IGNBRK | IGNPAR | ICRNL, 0, CS8 | CREAD | CLOCAL, ICANON, 0},
        {B9600, LINE_CLK | LINE_CLKPPS | LINE_ACTS | LINE_CHU | LINE_PPS, false,
         IGNBRK | IGNPAR | ICRNL, 0, CS8 | CREAD | CLOCAL, ICANON, 0},
    };
    for (const Case& c : cases) {
        rckit::pty_device dev;
        ASSERT_TRUE(dev.ok());
        // Must be set before the open, because refclock_open runs the setup, which asks for the
        // modem status. With LINE_REMOTE, DSR present clears CLOCAL and DSR absent leaves it set;
        // without LINE_REMOTE, DSR changes nothing.
        modem.dsr = c.dsr;
        const int fd = refclock_open(dev.slave_path(), c.speed, c.flags);
        ASSERT_GE(fd, 0) << c.flags;
        termios t{};
        ASSERT_EQ(tcgetattr(fd, &t), 0);
        EXPECT_EQ(t.c_iflag, c.iflag) << c.flags;
        EXPECT_EQ(t.c_oflag, c.oflag) << c.flags;
        // Both sides are masked, so the 7O1 case is told apart by PARODD alone.
        EXPECT_EQ(t.c_cflag & pty_keeps, c.cflag_bits & pty_keeps) << c.flags;
        EXPECT_EQ(cfgetispeed(&t), c.speed) << c.flags;
        EXPECT_EQ(cfgetospeed(&t), c.speed) << c.flags;
        EXPECT_EQ(t.c_lflag, c.lflag) << c.flags;
        // Raw input wants one octet before a read is satisfied; canonical input leaves this at 0.
        EXPECT_EQ(t.c_cc[VMIN], c.vmin) << c.flags;
        EXPECT_EQ(t.c_cc[VTIME], 0) << c.flags;
        EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
        close(fd);
    }
}

TEST(Lines, SpeedZeroKeepsTheLineButStillSwitchesToRawInput) {
    rckit::modem_double modem;
    rckit::pty_device dev;
    ASSERT_TRUE(dev.ok());
    const int fd = refclock_open(dev.slave_path(), B2400, LINE_7O1);
    ASSERT_GE(fd, 0);
    // Speed 0 means that speed and control flags stay as they are, while the input and local modes
    // still follow the flags.
    ASSERT_EQ(refclock_setup(fd, 0, LINE_RAW), 1);
    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B2400));
    // PARODD is left over from the 7O1 open, which shows that the raw setup did not rewrite the
    // control flags.
    EXPECT_EQ(t.c_cflag & pty_keeps, pty_keeps);
    EXPECT_EQ(t.c_lflag, 0U);
    EXPECT_EQ(t.c_iflag, 0U);
    EXPECT_EQ(t.c_cc[VMIN], 1);
    close(fd);
}

TEST(Lines, AModemStatusThatCannotBeReadIsLoggedAndTheSetupGoesOn) {
    rckit::modem_double modem;
    // Makes the status request fail the way a pty without modem lines would.
    modem.fail_errno = ENOTTY;
    rckit::pty_device dev;
    ASSERT_TRUE(dev.ok());
    LogCapture log;
    const int fd = refclock_open(dev.slave_path(), B9600, LINE_REMOTE);
    ASSERT_GE(fd, 0);
    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    EXPECT_TRUE(t.c_cflag & CLOCAL); // status 0: no DSR
    EXPECT_TRUE(log.contains("refclock_setup fd " + std::to_string(fd) +
                             " TIOCMGET: Inappropriate ioctl for device"))
        << log.text();
    close(fd);
}

TEST(Lines, ModemDoubleRecordsEachChangeOfTheOutputLines) {
    rckit::modem_double modem;
    modem_iface& lines = modem_lines();
    EXPECT_EQ(lines.raise(5, MODEM_RTS), 0);
    EXPECT_EQ(lines.raise(5, MODEM_RTS), 0); // no change
    // DSR is an input of the computer, so raising it records just DTR, next to the RTS that is
    // already up.
    EXPECT_EQ(lines.raise(5, MODEM_DTR | MODEM_DSR), 0);
    EXPECT_EQ(lines.drop(5, MODEM_RTS), 0);
    ASSERT_EQ(modem.changes.size(), 3U);
    EXPECT_EQ(modem.changes[0].bits, MODEM_RTS);
    EXPECT_EQ(modem.changes[1].bits, MODEM_RTS | MODEM_DTR);
    EXPECT_EQ(modem.changes[2].bits, MODEM_DTR);
    modem.dsr = true;
    int bits = 0;
    ASSERT_EQ(lines.get(5, &bits), 0);
    // Reading the status joins the output lines left up with the simulated DSR input.
    EXPECT_EQ(bits, MODEM_DTR | MODEM_DSR);
}

} // namespace
