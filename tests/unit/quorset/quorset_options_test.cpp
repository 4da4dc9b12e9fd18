// quorset's command line: each option's setting, its refusals and the
// usage line with status 2.
#include <string>
#include <vector>

#include "program_run.h"
#include "quorset_test_support.h"

namespace {

using namespace quorset_test;
using quorset::opts;

// Runs quorset's option parser on made-up command lines and checks the settings it leaves in the
// global opts, the number of errors and the text on stderr. parse wraps the parser in run_program
// and returns the error count as the program's status. Settings stay from one parse to the next
// until init_quorset resets them, which some checks rely on and the loops prevent.
struct Parsed {
    int errors;
    int first_operand;
    std::string err;
    std::string key_file; // -k points into the words, which end with the parse
};

// The argument strings live only as long as the run, so the key file name is copied inside the
// lambda and opts.key_file is set back to its default before the words go away.
Parsed parse(std::vector<std::string> words) {
    Parsed p{};
    const program_run r = run_program(
        [&](int argc, char** argv) {
            const int errors = quorset::parse_options(argc, argv, &p.first_operand);
            p.key_file = opts.key_file;
            opts.key_file = quorset::quorset_settings{}.key_file;
            return errors;
        },
        "quorset", std::move(words));
    p.errors = r.status;
    p.err = r.err;
    return p;
}

class Options : public QuorsetTest {};

// Five ticks make a second, fractions are rounded up and the result is at least 5: 2.5 s gives
// 12.5 and so 13 ticks, 0.5 s gives 3 and is raised to 5. The word after -t is taken as its value
// even when it looks like an option, as -4 does.
TEST_F(Options, TimeoutInAlarmTicks) {
    struct Case {
        const char* text;
        int ticks;
    };
    const Case cases[] = {
        {"0.5", 5}, {"3", 15},  {"2.5", 13},  {"0", 5},
        {"-4", 5},  {"1.5", 8}, {"100", 500}, {"2000000000", INT32_MAX / 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        quorset::init_quorset();
        const Parsed p = parse({"-t", c.text});
        EXPECT_EQ(p.errors, 0) << p.err;
        EXPECT_EQ(opts.sys_timeout, c.ticks);
    }
}

TEST_F(Options, EachOptionsSetting) {
    Parsed p = parse({"-4", "-a", "17", "-k", "/k", "-o", "3", "-p", "8", "-q", "-u", "-v", "-e",
                      "0.25", "host1", "host2"});
    EXPECT_EQ(p.errors, 0);
    // Fourteen words precede host1, and the program name takes index 0.
    EXPECT_EQ(p.first_operand, 15);
    EXPECT_EQ(opts.ai_fam_templ, AF_INET);
    EXPECT_EQ(opts.sys_authenticate, 1);
    EXPECT_EQ(opts.sys_authkey, 17u);
    EXPECT_EQ(p.key_file, "/k");
    EXPECT_EQ(opts.sys_version, 3);
    EXPECT_EQ(opts.sys_samples, 8);
    EXPECT_EQ(opts.simple_query, 1);
    EXPECT_EQ(opts.unpriv_port, 1);
    EXPECT_EQ(opts.verbose, 1);
    // A quarter of a second as a 32-bit fraction: 0.25 * 2^32 = 0x40000000.
    EXPECT_EQ(opts.sys_authdelay, 0x40000000u);

    quorset::init_quorset();
    parse({"-6", "-b", "-B"});
    EXPECT_EQ(opts.ai_fam_templ, AF_INET6);
    EXPECT_EQ(opts.always_step, 0) << "-B clears -b";
    EXPECT_EQ(opts.never_step, 1);
    // No reset here: never_step is still 1 from the parse before, and the later option of the pair
    // wins.
    parse({"-B", "-b"});
    EXPECT_EQ(opts.always_step, 1);
    EXPECT_EQ(opts.never_step, 0);

    // Each -d raises the debug level by one.
    parse({"-d", "-d", "-s"});
    EXPECT_EQ(debug, 2);
    EXPECT_EQ(syslogit, 1);
}

// A refused option does not end the parse, so -x and a bad -p give two messages and a count of 2.
// Numbers must be complete: 2s is refused for the letter behind it.
TEST_F(Options, RefusalsAreCountedAndNamed) {
    struct Case {
        std::vector<std::string> words;
        int errors;
        const char* err;
    };
    const Case cases[] = {
        {{"-p", "9"}, 1, "quorset: number of samples (9) is invalid\n"},
        {{"-p", "0"}, 1, "quorset: number of samples (0) is invalid\n"},
        {{"-e", "1.5"}, 1, "quorset: encryption delay 1.5 is unlikely\n"},
        {{"-e", "-0.1"}, 1, "quorset: encryption delay -0.1 is unlikely\n"},
        {{"-e", "soon"}, 1, "quorset: encryption delay soon is unlikely\n"},
        {{"-t", "2s"}, 1, "quorset: timeout 2s is undecodeable\n"},
        {{"-x", "-p", "0"},
         2,
         "quorset: unknown option -x\nquorset: number of samples (0) is "
         "invalid\n"},
        {{"-a"}, 1, "quorset: option requires argument -a\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words[0]);
        quorset::init_quorset();
        const Parsed p = parse(c.words);
        EXPECT_EQ(p.errors, c.errors);
        EXPECT_EQ(p.err, c.err);
    }
}

// The status is 2 although only one error was counted, so it is not the error count. Usage goes to
// stderr and stdout stays empty.
TEST_F(Options, UsageErrorEndsWithStatusTwo) {
    const program_run r = run_program(quorset::quorsetmain, "quorset", {"-p", "9", "127.0.0.2"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "quorset: number of samples (9) is invalid\n"
                     "usage: quorset [-46bBdqsuv] [-a key#] [-e delay] [-k file] [-p samples] "
                     "[-o version#] [-t timeo] server ...\n");
    EXPECT_EQ(quorset::run.sys_numservers, 0) << "no server before the options are good";
}

} // namespace
