// quorslew with kernel layouts of the test's own: a plain file stands in
// for the kernel memory device, so the reading and writing paths run too.
#include "quorslew.h"

#include "program_run.h"
#include "temp_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The layout is captured by reference, which is enough because it is used only while this call
// runs.
program_run run(std::vector<std::string> words, const quorslew::kernel_layout& k) {
    return run_program([&](int argc, char** argv) { return quorslew::quorslewmain(argc, argv, k); },
                       "quorslew", std::move(words));
}

// A "kernel memory" file holding the four variables at offsets 4, 8, 12, 16.
class QuorslewDevice : public testing::Test {
  protected:
    void SetUp() override {
        // Word i lies at offset 4 * i, so tick is 10000, tickadj 5, dosynctodr 1 and noprintf 0.
        // Word 0 is only filler.
        write_words({0, 10000, 5, 1, 0});
        layout.tick = 4;
        layout.tickadj = 8;
        layout.dosynctodr = 12;
        layout.noprintf = 16;
        // The layout keeps a bare pointer into path_, which lives as long as the fixture.
        layout.kmem_device = path_.c_str();
        layout.hz = 100;
    }

    void write_words(const std::vector<int32_t>& words) {
        // Truncating matters: a shorter list must give a shorter file, with no words left over
        // from SetUp.
        const int fd = open(path_.c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0);
        const auto len = ssize_t(words.size() * sizeof(int32_t));
        ASSERT_EQ(write(fd, words.data(), size_t(len)), len);
        close(fd);
    }
    std::vector<int32_t> read_words() {
        std::vector<int32_t> words(5);
        const int fd = open(path_.c_str(), O_RDONLY);
        EXPECT_EQ(read(fd, words.data(), words.size() * sizeof(int32_t)),
                  ssize_t(words.size() * sizeof(int32_t)));
        close(fd);
        return words;
    }

    quorslew::kernel_layout layout;

  private:
    // This member must come before path_, which is initialised from it.
    testfs::temp_file file_{"quorslew-kmem"};
    const std::string path_ = file_.path();
};

TEST_F(QuorslewDevice, ShowsTheKernelsVariables) {
    const program_run r = run({}, layout);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The KERNEL lines show what was read and the PRESET lines what follows from hz: 1000000 / 100
    // = 10000 and 500 / 100 = 5. The recommended value is 10000 * 500 / 10^6 = 5. The printf line
    // says on because noprintf is 0.
    EXPECT_EQ(r.out, "KERNEL tick = 10000 usec (from tick kernel variable)\n"
                     "PRESET tick = 10000 usec\n"
                     "KERNEL quorslew = 5 usec (from tickadj kernel variable)\n"
                     "PRESET quorslew = 5 usec\n"
                     "dosynctodr is on\n"
                     "kernel level printf's: on\n"
                     "KERNEL hz = 100\n"
                     "calculated hz = 100.00 Hz\n"
                     "recommended value of quorslew = 5 us\n");
}

TEST_F(QuorslewDevice, WritesEachRequestedChange) {
    write_words({0, 9999, 5, 1, 0});
    // The changes are made in a fixed order, with noprintf first and dosynctodr last, whatever the
    // order of the options. The calculated rate still uses the tick of 9999 read before the write.
    const program_run r = run({"-p", "-t", "10001", "-A", "-s"}, layout);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "setting noprintf: done!\n"
                     "writing tick, value 10001: done!\n"
                     "writing quorslew, value 5: done!\n"
                     "zeroing dosynctodr: done!\n");
    // tick 9999: 1000000 / 9999 = 100, 100000000 / 9999 = 10001.
    EXPECT_NE(r.out.find("calculated hz = 100.01 Hz\n"), std::string::npos) << r.out;
    EXPECT_EQ(read_words(), (std::vector<int32_t>{0, 10001, 5, 0, 1}));

    // This second run reads the 10001 written above. With -q the messages about writing are left
    // out as well, and the 7 is stored although 6 is recommended.
    const program_run q = run({"-q", "-a", "7"}, layout);
    EXPECT_EQ(q.status, 0);
    EXPECT_EQ(q.err, "");
    EXPECT_EQ(q.out, "recommended value of quorslew = 6 us\n"); // 10001 * 500 / 10^6, up
    EXPECT_EQ(read_words()[2], 7);
}

TEST_F(QuorslewDevice, AShortDeviceEndsTheProgram) {
    // Four words end at octet 16, so the read at offset 16 gets 0 octets. The output stays empty
    // because the variables are read before the first line is printed.
    write_words({0, 10000, 5, 1}); // noprintf at 16 lies beyond the end
    const program_run r = run({}, layout);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quorslew: read expected 4, got 0\n");
    EXPECT_EQ(r.out, "");
}

TEST(Quorslew, TickValuesFollowTheClockRate) {
    struct Case {
        long hz;
        int status;
        const char* out;
        const char* err;
    };
    // With no kernel variables set, the values come from hz alone: tick is 1000000 / hz and
    // quorslew is 500 / hz but at least 1. At 2000000 the tick becomes 0, and the program stops
    // before it divides by it, after the PRESET lines are out.
    const Case cases[] = {
        {100, 0,
         "PRESET tick = 10000 usec\nPRESET quorslew = 5 usec\nKERNEL hz = 100\n"
         "calculated hz = 100.00 Hz\n",
         ""},
        {1000, 0, // 500 / 1000 is 0, raised to 1
         "PRESET tick = 1000 usec\nPRESET quorslew = 1 usec\nKERNEL hz = 1000\n"
         "calculated hz = 1000.00 Hz\n",
         ""},
        {300, 0, // 1000000 / 3333 = 300, 100000000 / 3333 = 30003
         "PRESET tick = 3333 usec\nPRESET quorslew = 1 usec\nKERNEL hz = 300\n"
         "calculated hz = 300.03 Hz\n",
         ""},
        {0, 1, // sysconf failed: no tick, and no division by it
         "PRESET tick = 0 usec\nPRESET quorslew = 1 usec\n",
         "quorslew: the value of tick is silly!\n"},
        {2000000, 1, "PRESET tick = 0 usec\nPRESET quorslew = 1 usec\n",
         "quorslew: the value of tick is silly!\n"},
    };
    for (const Case& c : cases) {
        // The trace adds the clock rate to a failure message, since the checks below are the same
        // for each case.
        SCOPED_TRACE(c.hz);
        quorslew::kernel_layout k;
        k.hz = c.hz;
        const program_run r = run({}, k);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

} // namespace
