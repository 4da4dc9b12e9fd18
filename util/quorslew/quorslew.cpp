// quorslew: the tick values that follow from the clock-tick rate, and the
// kernel variables it can reach (none on this system).
#include "quorslew.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "quor/globals.h"
#include "quor/lib_strbuf.h"
#include "quor/ntp_getopt.h"

namespace quorslew {

namespace {

// Derives tick and adjustment values from the clock rate, reports them and, on request, writes
// them to kernel variables through the memory device. An offset of 0 in kernel_layout marks a
// variable as unknown, and every read and write checks for that. run() parses the options, refuses
// changes to unknown variables, reads the known ones, calculates and prints, and writes last, so a
// failed read or a senseless tick stops it before anything is changed.
constexpr const char* kOptionString = "a:Adkpqst:";

struct quorslew_options {
    // Zero can stand for "not requested" here and in writequorslew because positive_argument()
    // accepts only values above 0.
    int writetick = 0;             // -t: new tick, 0 = none
    int writequorslew = 0;         // -a: new tick adjustment, 0 = none
    bool writeoptquorslew = false; // -A: write the recommended adjustment
    bool unsetdosync = false;      // -s: clear dosynctodr
    bool setnoprintf = false;      // -p: set noprintf
    bool quiet = false;            // -q
    int dokmem = 1;                // -k: the kernel memory device (the default)
};

// What was read from the kernel, for the variables with an offset.
struct kernel_values {
    // The fields are 32 bits wide because readvar() and writevar() transfer exactly that many. One
    // whose offset is 0 is never read and keeps its zero.
    int32_t tick = 0;
    int32_t tickadj = 0;
    int32_t dosynctodr = 0;
    int32_t noprintf = 0;
};

void usage() {
    std::fprintf(stderr, "usage: %s [-Adkpqs] [-a newadj] [-t newtick]\n", progname);
}

// The option's argument as a positive number into value; anything else is
// reported as an unlikely value of what.
bool positive_argument(const char* what, int& value) {
    // The value is stored even when it is rejected; the caller counts the error, and run() then
    // stops before using it.
    value = ntp_optatoi(ntp_optarg);
    if (value > 0) return true;
    std::fprintf(stderr, "%s: unlikely value for %s: %s\n", progname, what, ntp_optarg);
    return false;
}

bool parse_options(int argc, char** argv, quorslew_options& opt) {
    init_ntp_getopt();
    debug = 0;
    int errflg = 0;
    for (int c; (c = ntp_getopt(argc, argv, kOptionString)) != -1;) {
        switch (c) {
        case 'a':
            if (!positive_argument("quorslew", opt.writequorslew)) ++errflg;
            break;
        case 'A':
            opt.writeoptquorslew = true;
            break;
        case 'd':
            ++debug;
            break;
        case 'k':
            opt.dokmem = 1;
            break;
        case 'p':
            opt.setnoprintf = true;
            break;
        case 'q':
            opt.quiet = true;
            break;
        case 's':
            opt.unsetdosync = true;
            break;
        case 't':
            if (!positive_argument("tick", opt.writetick)) ++errflg;
            break;
        default:
            ++errflg;
            break;
        }
    }
    // Operands left after the options are an error as well, so they also lead to the usage text
    // and status 2.
    return errflg == 0 && ntp_optind >= argc;
}

// Each failure below is reported here and ends the program with status 1.
int openfile(const char* path, int mode) {
    // The descriptor is closed on exec, so no child program inherits access to the device.
    const int fd = open(path, mode | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "%s: open %s: ", progname, path);
        std::perror("");
    }
    return fd;
}

bool readvar(int fd, unsigned long off, int32_t* value) {
    if (lseek(fd, off_t(off), SEEK_SET) == -1) {
        std::fprintf(stderr, "%s: lseek fails: ", progname);
        std::perror("");
        return false;
    }
    const ssize_t got = read(fd, value, sizeof *value);
    if (got < 0) {
        std::fprintf(stderr, "%s: read fails: ", progname);
        std::perror("");
        return false;
    }
    // A short read is a failure: the value may be only partly filled and must not be used.
    if (got != ssize_t(sizeof *value)) {
        std::fprintf(stderr, "%s: read expected %d, got %d\n", progname, int(sizeof *value),
                     int(got));
        return false;
    }
    return true;
}

bool writevar(int fd, unsigned long off, int32_t value) {
    if (lseek(fd, off_t(off), SEEK_SET) == -1) {
        std::fprintf(stderr, "%s: lseek fails: ", progname);
        std::perror("");
        return false;
    }
    // A write of fewer bytes than asked for counts as a failure too.
    if (write(fd, &value, sizeof value) != ssize_t(sizeof value)) {
        std::fprintf(stderr, "%s: write fails: ", progname);
        std::perror("");
        return false;
    }
    return true;
}

// Decides whether the device is opened for reading at all; with no known offset a plain report
// needs no access to it.
bool any_known(const kernel_layout& k) {
    return k.tick != 0 || k.tickadj != 0 || k.dosynctodr != 0 || k.noprintf != 0;
}

// Step 3: a change of a variable without offset is refused (-a excepted,
// whose write fails later for want of the device). Returns the errors.
int refuse_unknown(const quorslew_options& opt, const kernel_layout& k) {
    int errors = 0;
    // A refusal is counted but doesn't stop the run, so other changes can still be made. The count
    // makes the final status 1.
    auto refuse = [&](bool asked, unsigned long off, const char* text) {
        if (!asked || off != 0) return;
        std::fprintf(stderr, "%s", text);
        ++errors;
    };
    refuse(opt.writetick != 0, k.tick, "No tick kernel variable\n");
    refuse(opt.writeoptquorslew, k.tickadj, "No quorslew kernel variable\n");
    refuse(opt.unsetdosync, k.dosynctodr, "No dosynctodr kernel variable\n");
    refuse(opt.setnoprintf, k.noprintf, "No noprintf kernel variable\n");
    return errors;
}

// Step 4: the variables with an offset, from the kernel memory device.
bool read_known(const kernel_layout& k, kernel_values& v) {
    if (!any_known(k)) return true;
    const int fd = openfile(k.kmem_device, O_RDONLY);
    if (fd < 0) return false;
    // Variables without offset are passed over, and the first failing read skips the rest. The
    // result is kept in ok so that the device is closed either way.
    const bool ok = (k.tick == 0 || readvar(fd, k.tick, &v.tick)) &&
                    (k.tickadj == 0 || readvar(fd, k.tickadj, &v.tickadj)) &&
                    (k.dosynctodr == 0 || readvar(fd, k.dosynctodr, &v.dosynctodr)) &&
                    (k.noprintf == 0 || readvar(fd, k.noprintf, &v.noprintf));
    close(fd);
    return ok;
}

// Step 12: the requested changes of known variables, on the device.
bool write_changes(const quorslew_options& opt, const kernel_layout& k, int newadj) {
    const int fd = openfile(k.kmem_device, O_WRONLY);
    if (fd < 0) return false;
    auto change = [&](bool asked, unsigned long off, int32_t value, const char* what) {
        // A change not requested, or already refused for want of an offset, counts as success so
        // that the chain below goes on.
        if (!asked || off == 0) return true;
        // The text is used as a format; those without a %d simply ignore the extra argument.
        if (!opt.quiet) std::fprintf(stderr, what, int(value));
        if (!writevar(fd, off, value)) return false;
        if (!opt.quiet) std::fprintf(stderr, "done!\n");
        return true;
    };
    // Changes are made in this order up to the first failure. Those already written stay in place,
    // as nothing is rolled back.
    const bool ok = change(opt.setnoprintf, k.noprintf, 1, "setting noprintf: ") &&
                    change(opt.writetick != 0, k.tick, opt.writetick, "writing tick, value %d: ") &&
                    change(newadj != 0, k.tickadj, newadj, "writing quorslew, value %d: ") &&
                    change(opt.unsetdosync, k.dosynctodr, 0, "zeroing dosynctodr: ");
    close(fd);
    return ok;
}

int run(int argc, char** argv, const kernel_layout& k) {
    init_lib();
    progname = argv[0];
    static quorslew_options opt;
    // The object is static and would otherwise keep the options of an earlier call.
    opt = quorslew_options{};
    if (!parse_options(argc, argv, opt)) {
        usage();
        return 2;
    }

    if (debug) {
        std::printf("tick offset = %lu\n", k.tick);
        std::printf("quorslew offset = %lu\n", k.tickadj);
        std::printf("dosynctodr offset = %lu\n", k.dosynctodr);
        std::printf("noprintf offset = %lu\n", k.noprintf);
    }
    const int errors = refuse_unknown(opt, k);
    kernel_values v;
    if (!read_known(k, v)) return 1;
    // Unlike the other refusals, this one ends the run before anything is reported or written.
    if (opt.unsetdosync && k.dosynctodr == 0) {
        std::fprintf(stderr, "%s: can't find %s in namelist\n", progname, "dosynctodr");
        return 1;
    }

    // A rate of 0 or less (sysconf failing) leaves no tick: "silly" below.
    const long hz = k.hz;
    // With hz 100 the tick is 10000 us and the adjustment 5 us. With hz 1000 they are 1000 and 0,
    // and the next step raises the 0 to 1.
    const int preset_tick = hz > 0 ? int(1000000 / hz) : 0;
    int preset_tickadj = hz > 0 ? int(500 / hz) : 0;
    if (preset_tickadj < 1) preset_tickadj = 1;
    if (!opt.quiet) {
        if (k.tick != 0)
            std::printf("KERNEL tick = %d usec (from %s kernel variable)\n", int(v.tick), "tick");
        std::printf("PRESET tick = %d usec\n", preset_tick);
        if (k.tickadj != 0)
            std::printf("KERNEL quorslew = %d usec (from %s kernel variable)\n", int(v.tickadj),
                        "tickadj");
        std::printf("PRESET quorslew = %d usec\n", preset_tickadj);
        if (k.dosynctodr != 0) std::printf("dosynctodr is %s\n", v.dosynctodr ? "on" : "off");
        if (k.noprintf != 0) std::printf("kernel level printf's: %s\n", v.noprintf ? "off" : "on");
    }

    // The kernel's own value has precedence over the one derived from the clock rate.
    const int tick = k.tick != 0 ? int(v.tick) : preset_tick;
    // tick is a divisor below, so zero must not get past this point. Flushing first keeps the
    // report ahead of the message on stderr.
    if (tick <= 0) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: the value of tick is silly!\n", progname);
        return 1;
    }
    if (!opt.quiet) {
        std::printf("KERNEL hz = %d\n", int(hz));
        // The hundredths come from integer arithmetic: for a tick of 9999 the whole part is 100
        // and the rest is 10001 - 100 * 100 = 1, printed as 100.01.
        std::printf("calculated hz = %d.%02d Hz\n", 1000000 / tick,
                    (100000000 / tick) - 100 * (1000000 / tick));
    }
    // 500 millionths of the tick, rounded up: 10000 gives 5, 10001 gives 6 and 1000 gives 1. The
    // product is formed in long, since 500 times a large tick may not fit an int.
    const int recommended = int((long(tick) * 500 + 999999) / 1000000);
    if (k.tickadj != 0) std::printf("recommended value of quorslew = %d us\n", recommended);

    // Refused requests count here as well, so the device may be opened even if no variable ends up
    // being written.
    const bool change = opt.writequorslew != 0 || opt.writeoptquorslew || opt.unsetdosync ||
                        opt.writetick != 0 || opt.setnoprintf;
    if (!change) return errors != 0 ? 1 : 0;

    // An explicit -a value wins over the recommended one. Zero means that the adjustment is left
    // alone.
    const int newadj =
        opt.writequorslew == 0 && opt.writeoptquorslew ? recommended : opt.writequorslew;
    std::fflush(stdout);
    if (!write_changes(opt, k, newadj)) return 1;
    // Even when all writes succeed, an earlier refusal still gives status 1.
    return errors != 0 ? 1 : 0;
}

} // namespace

kernel_layout getoffsets() {
    kernel_layout k;
    // sysconf returns -1 on failure, which run() treats as having no preset tick.
    k.hz = sysconf(_SC_CLK_TCK);
    return k;
}

int quorslewmain(int argc, char** argv, const kernel_layout& kernel) {
    const int status = run(argc, argv, kernel);
    // Flushing here covers every return path of run().
    std::fflush(stdout);
    return status;
}

} // namespace quorslew
