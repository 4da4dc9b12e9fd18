// The driver test kit's in-process parts: the fuzz chunker, buffer
// injection, the recorders and the pty device.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fuzz_driver.h"
#include "harness.h"
#include "quor/recvbuff.h"
#include "refclock/refclock_driver.h"

namespace {

// Tries the parts of the driver test kit without a real driver: cutting fuzz input into timed
// chunks, injecting buffers into a clock's receive function, swapping the daemon's outputs for
// recorders, and passing octets through a pty. The injection test's receive function writes to two
// file-level vectors, which the test body then checks.
TEST(Kit, FuzzInputIsCutIntoBuffersAQuarterSecondApart) {
    const uint8_t input[] = {3, 'a', 'b', 'c', 0, 1, 'x', 5, 'y', 'z'};
    std::vector<std::string> chunks;
    std::vector<lfp> times;
    // The first octet of a chunk is its length: 3 takes abc, 0 gives an empty chunk, 1 takes x,
    // and 5 finds just y and z left.
    rckit::fuzz_chunks(input, [&](std::span<const uint8_t> c, lfp when) {
        chunks.emplace_back(c.begin(), c.end());
        times.push_back(when);
    });
    ASSERT_EQ(chunks, (std::vector<std::string>{"abc", "", "x", "yz"})); // the last one cut short
    const lfp start = rckit::ntp_stamp(rckit::FUZZ_START_UNIX);
    EXPECT_EQ(times[0], start);
    EXPECT_EQ(times[3].seconds - start.seconds, 0U);
    // The fourth chunk comes 3 x 0.25 = 0.75 s after the start, and 0.75 of 2^32 is 0xc0000000.
    EXPECT_EQ(times[3].fraction, 0xc0000000U);
}

// At file level because the receive lambda captures nothing and so cannot reach the test's locals.
std::vector<std::string> received;
std::vector<lfp> stamps;

TEST(Kit, InjectedBuffersReachTheReceiveFunctionAsTheInputHandlerHandsThem) {
    rckit::bare_clock clk{20, 1};
    clk.state.io.fd = 9;
    clk.state.io.receive = [](recvbuf* rb) {
        received.emplace_back(reinterpret_cast<const char*>(rb->recv_buffer),
                              static_cast<std::size_t>(rb->recv_length));
        stamps.push_back(rb->recv_time);
        EXPECT_EQ(rb->fd, 9);
        EXPECT_EQ(rb->recv_peer->clock_type, 20);
    };
    rckit::inject(&clk.assoc, "$GPRMC\r\n", lfp{3900000000U, 5});
    rckit::inject(&clk.assoc, std::string(3000, 'x'), lfp{3900000001U, 0});
    ASSERT_EQ(received.size(), 2U);
    EXPECT_EQ(received[0], "$GPRMC\r\n");
    EXPECT_EQ(received[1].size(), RX_BUFF_SIZE); // no more than a read gives
    EXPECT_EQ(stamps[0], (lfp{3900000000U, 5}));
}

TEST(Kit, RecordersGiveTheDaemonItsOutputsBack) {
    {
        // The inner block ends the recorder's life, so the checks after it see the outputs its
        // destructor put back.
        rckit::recorders rec;
        EXPECT_NE(refclock_out.clock_filter, refclock_daemon_outputs.clock_filter);
        rckit::bare_clock clk{1};
        refclock_report(&clk.assoc, CEVNT_BADTIME);
        EXPECT_EQ(rec.clock_events("clk_bad_time"), 1);
    }
    EXPECT_EQ(refclock_out.clock_filter, refclock_daemon_outputs.clock_filter);
    EXPECT_EQ(refclock_out.report_event, refclock_daemon_outputs.report_event);
    EXPECT_EQ(refclock_out.record_clock_stats, refclock_daemon_outputs.record_clock_stats);
    EXPECT_EQ(refclock_out.poll_update, refclock_daemon_outputs.poll_update);
}

TEST(Kit, PtyDeviceCarriesBothWays) {
    rckit::pty_device dev;
    ASSERT_TRUE(dev.ok());
    const int fd = open(dev.slave_path(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "POLL", 4), 4);
    std::string got;
    // Waits up to about a second, 100 turns of 10 ms, as the octets may come late or in pieces.
    for (int i = 0; i < 100 && got.size() < 4; ++i) {
        got += dev.written();
        if (got.size() < 4) usleep(10000);
    }
    EXPECT_EQ(got, "POLL");
    // Reading takes the octets out, so a second call finds nothing.
    EXPECT_EQ(dev.written(), "");
    close(fd);
}

} // namespace
