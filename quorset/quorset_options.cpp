// The command line of quorset.
#include <cstdio>
#include <cstdlib>

#include "quor/globals.h"
#include "quor/msyslog.h"
#include "quor/ntp_getopt.h"
#include "quor/textconv.h"
#include "quorset.h"

namespace quorset {

namespace {

// Turns the command line into opts and the globals debug and syslogit. A bad value is reported and
// counted without ending the parse, so one run can show several mistakes; quorsetmain then prints
// the usage and stops.
constexpr const char* kOptionString = "46a:bBde:k:o:p:qst:uv";

// A time value in seconds as alarm ticks, rounded, at least MINTIMEOUT;
// false when the text is not one.
bool timeout_ticks(const char* text, int* ticks) {
    lfp t{};
    if (!atolfp(text, &t)) return false;
    // The value as 16.16, times ticks per second, rounded to whole ticks.
    const int64_t fixed = int64_t(lfp_to_u64(t)) >> 16;
    // Adding 32768, half a tick in 16.16, rounds to nearest: "1.5" gives 98304, times 5 is 491520,
    // plus 32768 is 524288, hence 8 ticks for 7.5.
    int64_t n = (fixed * TIMER_HZ_TICKS + 32768) / 65536;
    // A value of "0.2" comes to 1 tick and is raised to 5.
    if (n < MINTIMEOUT) n = MINTIMEOUT;
    if (n > INT32_MAX / 2) n = INT32_MAX / 2; // far beyond any wait, yet no overflow
    *ticks = int(n);
    return true;
}

} // namespace

int parse_options(int argc, char** argv, int* first_operand) {
    init_ntp_getopt();
    int errflg = 0;
    for (int c; (c = ntp_getopt(argc, argv, kOptionString)) != -1;) {
        switch (c) {
        case '4':
            opts.ai_fam_templ = AF_INET;
            break;
        case '6':
            opts.ai_fam_templ = AF_INET6;
            break;
        case 'a':
            opts.sys_authkey = keyid_t(ntp_optatoi(ntp_optarg));
            opts.sys_authenticate = 1;
            break;
        case 'b':
            // Each of -b and -B clears the other, so the last one given wins.
            ++opts.always_step;
            opts.never_step = 0;
            break;
        case 'B':
            ++opts.never_step;
            opts.always_step = 0;
            break;
        case 'd':
            ++debug;
            break;
        case 'e': {
            lfp delay{};
            // Only the fraction is kept, so the value must lie from 0 to just under 1 s; a
            // negative one fails as well, its seconds word being nonzero.
            if (!atolfp(ntp_optarg, &delay) || delay.seconds != 0) {
                std::fprintf(stderr, "%s: encryption delay %s is unlikely\n", progname, ntp_optarg);
                ++errflg;
            } else {
                opts.sys_authdelay = delay.fraction;
            }
            break;
        }
        case 'k':
            opts.key_file = ntp_optarg;
            break;
        case 'o':
            opts.sys_version = ntp_optatoi(ntp_optarg);
            break;
        case 'p': {
            const int samples = ntp_optatoi(ntp_optarg);
            // Each request takes one filter slot. Above NTP_SHIFT, server_data would stop storing,
            // filter_nextpt would never reach sys_samples and the server would never complete.
            if (samples < 1 || samples > NTP_SHIFT) {
                std::fprintf(stderr, "%s: number of samples (%d) is invalid\n", progname, samples);
                ++errflg;
            } else {
                opts.sys_samples = samples;
            }
            break;
        }
        case 'q':
            ++opts.simple_query;
            break;
        case 's':
            syslogit = 1;
            break;
        case 't':
            if (!timeout_ticks(ntp_optarg, &opts.sys_timeout)) {
                std::fprintf(stderr, "%s: timeout %s is undecodeable\n", progname, ntp_optarg);
                ++errflg;
            }
            break;
        case 'u':
            ++opts.unpriv_port;
            break;
        case 'v':
            ++opts.verbose;
            break;
        default:
            ++errflg;
            break;
        }
    }
    *first_operand = ntp_optind;
    return errflg;
}

} // namespace quorset
