// quorkern against a played kernel: what it sets, what it prints, and how
// it takes a kernel without the calls.
#include "quorkern.h"

#include "program_run.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

namespace {

using quorkern::sprintb;
using quorkern::timex_state;

// The first character of a bits table is the number base and each later low-valued character is a
// bit number counted from 1, followed by that bit's name. Taking the octal row, value 8 has only
// bit 4 set, so B is named, A (bit 1) is not, and the value prints as 010. A null table drops the
// parentheses altogether.
TEST(QuorkernText, SprintbNamesTheSetBits) {
    struct Case {
        unsigned value;
        const char* bits;
        const char* want;
    };
    const Case cases[] = {
        {0x2041, quorkern::timex_status_bits, "0x2041 (PLL,UNSYNC,NANO)"},
        {0x0, quorkern::timex_status_bits, "0x0 ()"},
        {0xffff, quorkern::timex_status_bits,
         "0xffff (PLL,PPSFREQ,PPSTIME,FLL,INS,DEL,UNSYNC,FREQHOLD,PPSSIGNAL,PPSJITTER,PPSWANDER,"
         "PPSERROR,CLOCKERR,NANO,MODE,CLK)"},
        {0x10000, quorkern::timex_status_bits, "0x10000 ()"}, // no name for bit 17
        {0x3f, quorkern::timex_mode_bits,
         "0x3f (OFFSET,FREQUENCY,MAXERROR,ESTERROR,STATUS,TIMECONST)"},
        {0xfc00, quorkern::timex_mode_bits, "0xfc00 (PLL,FLL,MICRO,NANO,CLKB,CLKA)"},
        {0x40, quorkern::timex_mode_bits, "0x40 ()"}, // bits 7 to 10 have no name
        {8, "\10\1A\4B", "010 (B)"},                  // base 8: octal
        {5, nullptr, "0x5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_STREQ(sprintb(c.value, c.bits), c.want);
    }
}

// With 32 names the text would be 10 + 2 + 192 + 31 + 1 = 236 characters, counting number,
// opening, letters, commas and closing. The fixed refusal text must come back instead of a list
// cut off halfway.
TEST(QuorkernText, SprintbRefusesATextBeyondItsBuffer) {
    // 32 bits named with 6 letters each: more than 131 characters.
    std::string table = "\20";
    for (int bit = 1; bit <= 32; ++bit) {
        // The bit numbers run only to 32, below the letters that follow, so no letter of a name
        // can be taken for the start of the next entry.
        table += char(bit);
        table += "ABCDEF";
    }
    EXPECT_STREQ(sprintb(0xffffffffu, table.c_str()), "sprintb buffer too small");
    // Sixteen of them fit: 120 characters.
    EXPECT_STRNE(sprintb(0xffffu, table.c_str()), "sprintb buffer too small");
}

// Codes 0 to 5 index the names directly. 6 and -1 are the nearest values outside that range on
// either side, and must give a numbered text, not a read beyond a table.
TEST(QuorkernText, TimexStateNamesEveryCode) {
    const char* names[] = {"OK", "INS", "DEL", "OOP", "WAIT", "ERROR"};
    for (int code = 0; code < 6; ++code)
        EXPECT_STREQ(timex_state(code), names[code]);
    EXPECT_STREQ(timex_state(6), "TIME-#6");
    EXPECT_STREQ(timex_state(-1), "TIME-#-1");
}

// A kernel the test plays: fixed answers, every setting call recorded.
class played_kernel final : public quorkern::kernel_calls {
  public:
    // Copied to the caller by adjust(), except for its modes field, which adjust() replaces with
    // the caller's.
    struct timex state {};
    struct ntptimeval now {};
    int code = 0;          // clock state both calls return
    int gettime_errno = 0; // non-zero: ntp_gettime fails with it
    int adjtime_errno = 0; // non-zero: every ntp_adjtime fails with it
    int setting_errno = 0; // non-zero: ntp_adjtime with modes fails with it
    bool trap = false;     // raise SIGSYS as a kernel without the calls does
    // Whole copies in call order. A setting refused through setting_errno is recorded too, while
    // pure reads (modes 0) and calls that trap are not.
    std::vector<struct timex> settings;
    // Raised before the trap and the error are looked at, so calls that fail also count.
    int gettime_calls = 0;

    int get_time(struct ntptimeval* ntv) override {
        ++gettime_calls;
        // raise() delivers the signal before it returns. Without a handler SIGSYS ends the
        // process, so this relies on the code under test having installed one; if that handler
        // returns, the call simply carries on below.
        if (trap) raise(SIGSYS);
        if (gettime_errno != 0) return fail(gettime_errno);
        *ntv = now;
        return code;
    }
    int adjust(struct timex* tx) override {
        if (trap) raise(SIGSYS);
        // Tested ahead of the recording, so a kernel that fails outright leaves settings empty,
        // unlike one that only refuses a setting.
        if (adjtime_errno != 0) return fail(adjtime_errno);
        if (tx->modes != 0) {
            settings.push_back(*tx);
            if (setting_errno != 0) return fail(setting_errno);
        }
        // The assignment below overwrites the whole struct. Without this copy the caller would get
        // the modes of the played state back in place of its own.
        const unsigned modes = tx->modes;
        *tx = state;
        tx->modes = modes;
        return code;
    }

  private:
    // Follows the C library's convention of -1 with the reason in errno, which the program turns
    // into its message.
    static int fail(int e) {
        errno = e;
        return -1;
    }
};

// googletest builds a new fixture for each test, so the played kernel starts out cleared. Within
// one test it is shared by successive run() calls, and recorded settings and counts add up.
class Quorkern : public testing::Test {
  protected:
    // A null new action only reads the current one. TearDown() puts it back, so a SIGSYS handler
    // installed during a run cannot reach into the next test.
    void SetUp() override { sigaction(SIGSYS, nullptr, &saved_); }
    void TearDown() override { sigaction(SIGSYS, &saved_, nullptr); }

    // The words are taken by value because argv needs writable strings. The program name must go
    // in before the pointers are collected, since inserting moves the strings and would leave
    // earlier pointers dangling.
    program_run run(std::vector<std::string> words) {
        words.insert(words.begin(), "quorkern");
        std::vector<char*> argv;
        for (std::string& w : words)
            argv.push_back(w.data());
        // argv ends with a null pointer as main() expects; the count passed below comes from words
        // and leaves it out.
        argv.push_back(nullptr);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int status = quorkern::quorkernmain(int(words.size()), argv.data(), kernel);
        // Fetching the text also ends each capture, which has to happen before another run() in
        // the same test can start a new one.
        program_run r{status, testing::internal::GetCapturedStdout(),
                      testing::internal::GetCapturedStderr()};
        return r;
    }

    played_kernel kernel;

  private:
    struct sigaction saved_ {};
};

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST_F(Quorkern, ReadsAndPrintsBothBlocks) {
    kernel.now.time = {1700000000, 250000};
    kernel.now.maxerror = 1500;
    kernel.now.esterror = 20;
    kernel.code = 0;
    kernel.state.offset = -1234;
    kernel.state.freq = 98304 * 2; // 3 ppm
    kernel.state.maxerror = 1500;
    kernel.state.esterror = 20;
    kernel.state.status = STA_PLL | STA_UNSYNC;
    kernel.state.constant = 7;
    kernel.state.precision = 1;
    kernel.state.tolerance = 500 * 65536;
    const program_run r = run({});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(has(r.out, "ntp_gettime() returns code 0 (OK)\n  time "));
    EXPECT_TRUE(has(r.out, ", (.250000),\n"));
    // One string spans the end of the time block and the whole clock block, so a changed order or
    // an extra line between them fails as well.
    EXPECT_TRUE(has(r.out, "  maximum error 1500 us, estimated error 20 us\n"
                           "ntp_adjtime() returns code 0 (OK)\n"
                           "  modes 0x0 (),\n"
                           "  offset -1234.000 us, frequency 3.000 ppm, interval 1 s,\n"
                           "  maximum error 1500 us, estimated error 20 us,\n"
                           "  status 0x41 (PLL,UNSYNC),\n"
                           "  time constant 7, precision 1.000 us, tolerance 500 ppm,\n"))
        << r.out;
    // The search is case-sensitive, so upper-case status names such as PPSFREQ would not trip it.
    EXPECT_FALSE(has(r.out, "pps")) << "no PPS lines while the shift is 0";
    EXPECT_TRUE(kernel.settings.empty()) << "a pure read sets nothing";
}

TEST_F(Quorkern, TimeLineRoundsTheFractionToTwelveBitsAndShowsRawTime) {
    // One microsecond is about 4295 units of 2^-32 s, so the fraction lies near 0xffffef39. Adding
    // 0x800 gives 0xfffff739, and clearing 12 bits leaves 0xfffff000 with no carry into the
    // seconds, 0x83aa7e80, which is the span from 1900 to 1970.
    kernel.now.time = {0, 999999}; // 1970-01-01, just before the second
    const program_run r = run({"-r"});
    EXPECT_EQ(r.status, 0);
    // 999999 us: (999999 * 2^32 + 500000) / 10^6 = 0xfffffbce; + 2048 and
    // the low 12 bits cleared: 0xfffff000.
    EXPECT_TRUE(has(r.out, "  time 83aa7e80.fffff000  ")) << r.out;
    EXPECT_TRUE(has(r.out, "us  quorkern=83aa7e80.fffff000 unixtime=0.999999 ")) << r.out;
}

// The interval is two to the power of the shift, here 2^3 = 8 s. The four counters have different
// values so that two swapped fields would show.
TEST_F(Quorkern, PpsLinesOnlyWithAShift) {
    kernel.state.shift = 3;
    kernel.state.ppsfreq = 65536 / 2;
    kernel.state.stabil = 65536 * 2;
    kernel.state.jitter = 7;
    kernel.state.calcnt = 11;
    kernel.state.jitcnt = 12;
    kernel.state.stbcnt = 13;
    kernel.state.errcnt = 14;
    const program_run r = run({});
    EXPECT_TRUE(has(r.out, "interval 8 s,\n")) << r.out;
    EXPECT_TRUE(has(r.out, "  pps frequency 0.500 ppm, stability 2.000 ppm, jitter 7.000 us,\n"
                           "  intervals 11, jitter exceeded 12, stability exceeded 13, "
                           "errors 14.\n"))
        << r.out;
}

// STA_NANO makes the program divide by 1000: 1500 ns prints as 1.500 us, and 123456789 loses its
// last three digits instead of being rounded. The non-zero shift is needed to get the jitter line
// printed.
TEST_F(Quorkern, NanosecondKernelValuesAreShownInMicroseconds) {
    kernel.state.status = STA_NANO;
    kernel.state.offset = 1500; // ns
    kernel.state.jitter = 2500; // ns
    kernel.state.shift = 2;
    kernel.now.time = {1700000000, 123456789}; // ns in the microsecond field
    const program_run r = run({"-c"});
    EXPECT_TRUE(has(r.out, "  offset 1.500 us,")) << r.out;
    EXPECT_TRUE(has(r.out, "jitter 2.500 us,")) << r.out;
    EXPECT_TRUE(has(r.out, ", (.123456),\n")) << r.out;
    EXPECT_TRUE(has(r.out, "[ us 123456: 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 ]\n")) << r.out;
}

TEST_F(Quorkern, CostLineTimesTwentyCalls) {
    const program_run r = run({"-c"});
    EXPECT_EQ(r.status, 0);
    // rfind() with position 0 can only match at the start, so the cost line must come before the
    // other output. The played clock stands still, which makes the differences zero.
    EXPECT_EQ(r.out.rfind("[ us 000000: 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 ]\n", 0), 0u)
        << r.out;
    EXPECT_EQ(kernel.gettime_calls, 20 + 2);
}

// Several options must be gathered into a single ntp_adjtime call, with a mode bit for each option
// given and zero in the fields not asked for. Frequencies are scaled by 65536: 1.5 gives 98304 and
// -2.25 gives -147456, while -0.00001 gives -0.66, which becomes 0 with its mode bit still set.
TEST_F(Quorkern, OptionsBecomeOneSetting) {
    struct Case {
        std::vector<std::string> words;
        unsigned modes;
        long freq, offset, maxerror, esterror, constant;
        int status;
    };
    const Case cases[] = {
        {{"-f", "1.5"}, ADJ_FREQUENCY, 98304, 0, 0, 0, 0, 0},
        {{"-f", "-0.00001"}, ADJ_FREQUENCY, 0, 0, 0, 0, 0, 0}, // truncated toward zero
        {{"-f", "-2.25"}, ADJ_FREQUENCY, -147456, 0, 0, 0, 0, 0},
        {{"-o", "-300", "-m", "9000", "-e", "40"},
         ADJ_OFFSET | ADJ_MAXERROR | ADJ_ESTERROR,
         0,
         -300,
         9000,
         40,
         0,
         0},
        {{"-s", "255", "-t6"}, ADJ_STATUS | ADJ_TIMECONST, 0, 0, 0, 0, 6, 255},
        {{"-s", "0"}, ADJ_STATUS, 0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words[0] + " " + c.words[1]);
        // The fixture's kernel lives through the whole loop, so without this the size check below
        // would count earlier cases too.
        kernel.settings.clear();
        const program_run r = run(c.words);
        EXPECT_EQ(r.status, 0) << r.err;
        // Has to stop the test on failure, because the next line takes the first element.
        ASSERT_EQ(kernel.settings.size(), 1u);
        const struct timex& tx = kernel.settings[0];
        EXPECT_EQ(unsigned(tx.modes), c.modes);
        EXPECT_EQ(tx.freq, c.freq);
        EXPECT_EQ(tx.offset, c.offset);
        EXPECT_EQ(tx.maxerror, c.maxerror);
        EXPECT_EQ(tx.esterror, c.esterror);
        EXPECT_EQ(tx.constant, c.constant);
        EXPECT_EQ(tx.status, c.status);
    }
}

// The cases cover values just outside 0 to 255, a missing argument, an unknown option and stray
// words. The options -d, -M, -N and -T stand in the printed option string but still end here.
TEST_F(Quorkern, UsageErrorsPrintTheHelpAndEndWithStatusTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {"-s", "256"}, {"-s", "-1"}, {"-h"}, {"-d"},    {"-M"},          {"-N"},
        {"-T", "1"},   {"-x"},       {"-f"}, {"extra"}, {"-c", "extra"},
    };
    for (const auto& words : cases) {
        SCOPED_TRACE(words[0]);
        const program_run r = run(words);
        EXPECT_EQ(r.status, 2);
        // With "-c extra" a valid option comes first, so empty output shows that the whole command
        // line is judged before any timing is printed.
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(has(r.err, "usage: quorkern [-MNT:cde:f:hm:o:rs:t:]\n\n-c\t\tdisplay the time "
                               "taken to call ntp_gettime (us)\n"));
        EXPECT_TRUE(has(r.err, "-t timeconstant\tlog2 of PLL time constant (0 .. 64)\n"));
        EXPECT_TRUE(kernel.settings.empty());
    }
}

// Only EPERM adds the line about root. The value 99 gets past the option parser, so status 1 comes
// from the kernel's refusal, not from the usage check that would give 2.
TEST_F(Quorkern, ARefusedSettingIsReportedAndFails) {
    kernel.setting_errno = EPERM;
    program_run r = run({"-f", "1.5"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Must be root to set kernel values\nntp_adjtime() call fails: "
                     "Operation not permitted\n");
    EXPECT_TRUE(has(r.out, "ntp_gettime() returns code")) << "the time block still comes";
    EXPECT_FALSE(has(r.out, "ntp_adjtime() returns"));

    kernel.setting_errno = EINVAL;
    r = run({"-t", "99"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ntp_adjtime() call fails: Invalid argument\n");
}

TEST_F(Quorkern, AKernelWithoutTheCallsIsNamedNotAFailure) {
    kernel.trap = true; // SIGSYS
    program_run r = run({"-c", "-f", "1"});
    EXPECT_EQ(r.status, 0);
    // Compared as a whole, so neither a cost line nor a time block may come before the notice.
    EXPECT_EQ(r.out, "NTP user interface routines are not configured in this kernel.\n");
    EXPECT_TRUE(kernel.settings.empty());
    EXPECT_EQ(kernel.gettime_calls, 2) << "the -c loop stops at the first trap";

    kernel.trap = false;
    // Here get_time() would succeed, yet the notice must stand alone: ENOSYS from ntp_adjtime is
    // enough to hold back the time block.
    kernel.adjtime_errno = ENOSYS;
    r = run({});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "NTP user interface routines are not configured in this kernel.\n");
}

// Unlike a refused setting, a failed reading leaves the exit status at 0. The message goes to
// standard error and the clock block still follows.
TEST_F(Quorkern, AFailedTimeReadingIsReportedAndTheRestGoesOn) {
    kernel.gettime_errno = EFAULT;
    const program_run r = run({});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "ntp_gettime() call fails: Bad address\n");
    EXPECT_TRUE(has(r.out, "ntp_adjtime() returns code 0 (OK)\n"));
    EXPECT_FALSE(has(r.out, "ntp_gettime()"));
}

} // namespace
