// The Conrad parallel-port clock on a bare clock in Europe/Berlin: the
// record's checks, the century of the year digits, the daylight flags,
// the local time turned to UTC, the fraction from octets 16 and 17, and
// the leap indicator from the status bit. The device is a test double
// behind the device layer; the start's two names and its failing open are
// checked through it too.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "harness.h"
#include "ntp_proto_settings.h"
#include "quor/clock_iface.h"
#include "quor/globals.h"
#include "refclock/pcf_device.h"
#include "refclock/refclock.h"
#include "refclock/refclock_drivers.h"
#include "refclock/refclock_io.h"
#include "refclock/refclock_pcf.h"
#include "sim_clock.h"

namespace {

// 2024-07-15 10:34:56 UTC, day 197: 12:34:56 CEST.
constexpr double START = 1721039696.0;
using record = std::vector<uint8_t>;
// Digits come in pairs, the low one first: 6, 5 is second 56, then minute 34, hour 12, a daylight
// flag in octet 8, day 15, month 7 and year 24. The 8 in octet 16 gives a fraction of 0.25 s; a 1
// in octet 17 would add half a second.
const record SUMMER = {9, 0, 6, 5, 4, 3, 2, 1, 1, 0, 5, 1, 7, 0, 4, 2, 8, 0};
record with_status(uint8_t status) {
    record r = SUMMER;
    r[1] = status;
    return r;
}

class fake_device final : public pcf_device_iface {
  public:
    std::vector<std::string> opened;
    // While this is empty it matches none of the driver's paths, so each open fails.
    std::string present; // the one path that opens
    record next;
    // Notes the path before deciding, so that failed attempts and their order show up in the list
    // too. The 42 is a mere token; no real descriptor stands behind it.
    int open_device(const char* path) override {
        opened.emplace_back(path);
        return present == path ? 42 : -1;
    }
    // Copies no more than the caller has room for and returns the count, so a short `next` acts as
    // a short read.
    ssize_t read_record(int, std::span<uint8_t> out) override {
        const std::size_t n = std::min(out.size(), next.size());
        std::copy_n(next.begin(), n, out.begin());
        return static_cast<ssize_t>(n);
    }
    void close_device(int) override {}
};

class Pcf : public ::testing::Test {
  protected:
    simclock::sim_clock clock{START};
    rckit::recorders rec;
    rckit::bare_clock clk{35};
    fake_device dev;
    std::string old_tz;

    void SetUp() override {
        // Copied into a string, since setenv may invalidate the pointer that getenv returned.
        if (const char* tz = std::getenv("TZ")) old_tz = tz;
        // Berlin is two hours ahead of UTC in summer and one in winter; the expected hours below
        // depend on it. The tzset call makes the C library take up the change.
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
        set_clock_iface(&clock);
        rckit::reset_daemon();
        sys_precision = -20;
        set_pcf_device(&dev);
        pcf_begin(&clk.assoc);
    }
    void TearDown() override {
        // The layer must not keep pointing at `dev`, which goes away with the fixture; null
        // selects the system's device layer again.
        set_pcf_device(nullptr);
        rckit::reset_daemon();
        set_clock_iface(nullptr);
        if (old_tz.empty())
            unsetenv("TZ");
        else
            setenv("TZ", old_tz.c_str(), 1);
        tzset();
    }
    // Hands a record straight to the driver's checks, without the device or a poll.
    void take(const record& r) { pcf_take(&clk.assoc, r); }
    // Samples still waiting in the ring. MAXSTAGE is added first because the put index may have
    // wrapped below the get index: put 1 and get MAXSTAGE - 1 give 2.
    int stored() const { return (clk.state.ring_put - clk.state.ring_get + MAXSTAGE) % MAXSTAGE; }
};

TEST_F(Pcf, Defaults) {
    EXPECT_EQ(clk.assoc.precision, -1);
    EXPECT_STREQ(clk.state.description, "Conrad parallel port radio clock");
    EXPECT_DOUBLE_EQ(clk.state.fudgetime1, 0.1725);
    EXPECT_EQ(clk.state.refid, refclock_refid("PCF"));
}

TEST_F(Pcf, StartTriesBothNames) {
    dev.present = "/dev/pcfclock0";
    EXPECT_EQ(refclock_pcf.start(0, &clk.assoc), 1);
    // The name in the directory is tried first, the flat one after it fails.
    EXPECT_EQ(dev.opened, (std::vector<std::string>{"/dev/pcfclocks/0", "/dev/pcfclock0"}));
    EXPECT_EQ(clk.state.io.fd, 42);
    // Emptied so that the next list shows the second start alone: its first name opens, so the
    // other must not be tried.
    dev.opened.clear();
    dev.present = "/dev/pcfclocks/1";
    EXPECT_EQ(refclock_pcf.start(1, &clk.assoc), 1);
    EXPECT_EQ(dev.opened, (std::vector<std::string>{"/dev/pcfclocks/1"}));
    dev.present.clear();
    EXPECT_EQ(refclock_pcf.start(2, &clk.assoc), 0);
}

TEST_F(Pcf, SummerRecordInUtc) {
    clk.state.io.fd = 42;
    dev.next = SUMMER;
    // One poll takes the whole path: it reads the record from the fake device, decodes it, writes
    // the clockstats text and delivers the sample.
    refclock_pcf.poll(0, &clk.assoc);
    EXPECT_STREQ(clk.state.a_lastcode, "2024 07 15 12 34 56");
    EXPECT_EQ(clk.state.lencode, 19);
    EXPECT_EQ(clk.state.year, 2024);
    // In a leap year 182 days precede July, and 182 + 15 = 197.
    EXPECT_EQ(clk.state.day, 197);
    // The text keeps the local hour 12, while the decoded fields are in UTC.
    EXPECT_EQ(clk.state.hour, 10);
    EXPECT_EQ(clk.state.minute, 34);
    EXPECT_EQ(clk.state.second, 56);
    EXPECT_EQ(clk.state.nsec, 250000000);
    EXPECT_EQ(clk.state.polls, 1u);
    ASSERT_EQ(rec.samples.size(), 1u);
    ASSERT_EQ(rec.clockstats.size(), 1u);
    EXPECT_EQ(rec.clockstats[0].text, "2024 07 15 12 34 56");
    EXPECT_EQ(clk.assoc.leap, LEAP_NONE);
}

TEST_F(Pcf, RecordTable) {
    struct Case {
        const char* name;
        record r;
        const char* event; // nullptr: a sample
        const char* text;  // a_lastcode after, "" when untouched
        int32_t nsec;
    };
    // Builds a case from SUMMER by replacing octets, given as pairs of index and value, so that
    // each row shows just what differs.
    auto with = [](std::initializer_list<std::pair<std::size_t, uint8_t>> changes) {
        record r = SUMMER;
        for (auto [i, v] : changes)
            r[i] = v;
        return r;
    };
    // Changed digits are again low one first: {12, 3}, {13, 1} is month 13. Records refused by a
    // field check leave the text untouched. "year_far" passes those checks, as its digits 0, 1
    // read as 2010, so text and fraction are set before the time is refused. In
    // "fraction_past_second" octet 16 and the half second together exceed one second.
    const Case cases[] = {
        {"summer", SUMMER, nullptr, "2024 07 15 12 34 56", 250000000},
        {"half_second", with({{17, 1}}), nullptr, "2024 07 15 12 34 56", 750000000},
        {"no_daylight_flag", with({{8, 0}}), nullptr, "2024 07 15 12 34 56", 250000000},
        {"short", record(SUMMER.begin(), SUMMER.begin() + 17), "clk_fault", "", 0},
        {"empty", {}, "clk_fault", "", 0},
        {"first_octet_8", with({{0, 8}}), "clk_fault", "", 0},
        {"month_13", with({{12, 3}, {13, 1}}), "clk_bad_time", "", 0},
        {"month_0", with({{12, 0}}), "clk_bad_time", "", 0},
        {"day_32", with({{10, 2}, {11, 3}}), "clk_bad_time", "", 0},
        {"day_0", with({{10, 0}, {11, 0}}), "clk_bad_time", "", 0},
        {"hour_24", with({{6, 4}, {7, 2}}), "clk_bad_time", "", 0},
        {"minute_60", with({{4, 0}, {5, 6}}), "clk_bad_time", "", 0},
        {"second_61", with({{2, 1}, {3, 6}}), "clk_bad_time", "", 0},
        {"digit_10", with({{2, 10}}), "clk_bad_time", "", 0},
        {"fraction_past_second", with({{16, 31}, {17, 1}}), "clk_bad_time", "", 0},
        {"year_far", with({{14, 0}, {15, 1}}), "clk_bad_time", "2010 07 15 12 34 56", 250000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rec.clear();
        // Equal indices mean an empty ring, so no sample of an earlier case can be counted in this
        // one.
        clk.state.ring_put = clk.state.ring_get = 0;
        // Without this, the text of the case before would stand where the table expects "".
        clk.state.a_lastcode[0] = '\0';
        take(c.r);
        if (c.event == nullptr) {
            // An empty ring alone would also fit a refused record; the recorded sample proves that
            // it was filled and drained.
            EXPECT_EQ(stored(), 0); // delivered
            EXPECT_EQ(rec.samples.size(), 1u);
            EXPECT_EQ(std::count_if(rec.events.begin(), rec.events.end(),
                                    [](const rckit::recorded_event& e) { return e.code == 0x8B; }),
                      0);
        } else {
            EXPECT_TRUE(rec.samples.empty());
            EXPECT_EQ(rec.clock_events(c.event), 1);
        }
        EXPECT_STREQ(clk.state.a_lastcode, c.text);
        // A zero in the table means that the fraction is not checked, as in the refused rows whose
        // text stays empty.
        if (c.nsec != 0) {
            EXPECT_EQ(clk.state.nsec, c.nsec);
        }
        clk.state.status = 0; // each case's event raised anew
    }
}

TEST_F(Pcf, YearDigitsCentury) {
    // 99 is 1999, 00 is 2000: both far from now, so only the text shows it.
    take({9, 0, 6, 5, 4, 3, 2, 1, 2, 0, 5, 1, 1, 0, 9, 9, 0, 0});
    EXPECT_STREQ(clk.state.a_lastcode, "1999 01 15 12 34 56");
    EXPECT_EQ(clk.state.year, 1999);
    take({9, 0, 6, 5, 4, 3, 2, 1, 2, 0, 5, 1, 1, 0, 0, 0, 0, 0});
    EXPECT_STREQ(clk.state.a_lastcode, "2000 01 15 12 34 56");
    EXPECT_EQ(clk.state.year, 2000);
    // Local hour 12 less the one hour of winter time; octet 8 is 2 in these records, against 1 in
    // summer.
    EXPECT_EQ(clk.state.hour, 11); // CET: an hour east
}

TEST_F(Pcf, StatusBitUnlessFlag2) {
    take(with_status(1));
    EXPECT_EQ(clk.state.leap, LEAP_ALARM);
    // With flag 2 set, the same status octet no longer raises the alarm.
    clk.state.fudge_flags = CLK_FLAG2;
    take(with_status(1));
    EXPECT_EQ(clk.state.leap, LEAP_NONE);
    // Cleared again so that LEAP_NONE now comes from the record's zero status and not from the
    // flag.
    clk.state.fudge_flags = 0;
    take(SUMMER);
    EXPECT_EQ(clk.state.leap, LEAP_NONE);
}

TEST_F(Pcf, AFudgeLineOverridesTheDefaultDelay) {
    dev.present = "/dev/pcfclock0";
    // Goes through the daemon's own way of adding a clock, so the default delay is in place before
    // the fudge is applied.
    peer* p = rckit::add_clock(35, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_DOUBLE_EQ(p->procptr->fudgetime1, 0.1725);
    clock_stat in{};
    // Marks fudgetime1 as the value being supplied.
    in.have_flags = HAVE_TIME1;
    in.fudgetime1 = 0.5;
    rckit::fudge(p, in);
    EXPECT_DOUBLE_EQ(p->procptr->fudgetime1, 0.5);
    // Read at 10:34:56 exactly, the record says 10:34:56.25: 0.25 + 0.5 s.
    dev.next = SUMMER;
    refclock_pcf.poll(0, p);
    ASSERT_EQ(rec.samples.size(), 1u);
    EXPECT_NEAR(rec.samples[0].offset, 0.75, 1e-6);
}

// The system's device layer: never creates the device, reads the record
// at offset 0 each time (the file is rewritten in place), and reads a
// device that cannot seek (a FIFO here) without waiting for it.
TEST_F(Pcf, SystemDeviceReadsInPlaceAndNeverWaits) {
    // Null selects the real device layer, so the fake one plays no part from here on.
    set_pcf_device(nullptr);
    pcf_device_iface& sys = pcf_device();
    const std::string dir = ::testing::TempDir();
    const std::string missing = dir + "/pcf_missing";
    // A file left by an earlier run would let the open succeed.
    unlink(missing.c_str());
    EXPECT_LT(sys.open_device(missing.c_str()), 0);
    EXPECT_NE(access(missing.c_str(), F_OK), 0) << "the device was created";

    const std::string file = dir + "/pcf_record";
    // A separate descriptor for writing, so that the record can change while the reader keeps its
    // own open.
    const int w = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(w, 0);
    ASSERT_EQ(pwrite(w, SUMMER.data(), SUMMER.size(), 0), 18);
    const int fd = sys.open_device(file.c_str());
    ASSERT_GE(fd, 0);
    uint8_t got[PCF_RECORD] = {};
    // The second read is the real check: a read that went on from the file position would find the
    // end of the file and return 0.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(sys.read_record(fd, got), 18);
        EXPECT_TRUE(std::equal(SUMMER.begin(), SUMMER.end(), got));
    }
    // One octet differs, so the read below shows that the file's present contents come back
    // through the descriptor opened earlier.
    const record later = with_status(1);
    ASSERT_EQ(pwrite(w, later.data(), later.size(), 0), 18);
    ASSERT_EQ(sys.read_record(fd, got), 18);
    EXPECT_EQ(got[1], 1);
    sys.close_device(fd);
    close(w);
    unlink(file.c_str());

    const std::string fifo = dir + "/pcf_fifo";
    // mkfifo fails if the name already exists.
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int rd = sys.open_device(fifo.c_str()); // no writer: must not wait
    ASSERT_GE(rd, 0);
    // A non-blocking open for writing succeeds only when a reader is there, hence the order. With
    // the writer open, the empty FIFO means "no data yet" rather than end of file, the case in
    // which a blocking read would hang.
    const int wr = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(wr, 0);
    clk.state.io.fd = rd;
    refclock_pcf.poll(0, &clk.assoc); // nothing there: a fault, at once
    EXPECT_EQ(rec.clock_events("clk_fault"), 1);
    // Far below PIPE_BUF, the record goes in as one piece, and a single read can take all 18
    // octets.
    ASSERT_EQ(write(wr, SUMMER.data(), SUMMER.size()), 18);
    ASSERT_EQ(sys.read_record(rd, got), 18);
    EXPECT_TRUE(std::equal(SUMMER.begin(), SUMMER.end(), got));
    close(wr);
    sys.close_device(rd);
    // The descriptor is closed by now, so the bare clock must not go on holding its number.
    clk.state.io.fd = -1;
    unlink(fifo.c_str());
}

} // namespace
