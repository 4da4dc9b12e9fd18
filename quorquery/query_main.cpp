// Start-up: the options, the hosts and commands they name, and the choice
// between running the commands against every host and the prompt.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quor/authkeys.h"
#include "quor/globals.h"
#include "quor/lib_strbuf.h"
#include "quor/ntp_random.h"
#include "quor/opts_glue.h"
#include "quor/signals.h"
#include "quorquery-opts.h"
#include "quorquery.h"

namespace quorquery {

program_state prog;

void init_program() {
    prog = program_state{};
}

std::size_t numhosts() {
    return prog.chosts.size();
}

void init_all() {
    init_program();
    init_transport();
    init_shell();
    init_assoc();
    outstate = output_state{};
    peersstate = peers_state{};
    mrustate = mru_program_state{};
    doclearvlist(g_varlist);
}

namespace {

void add_host(const char* name, int fam) {
    if (prog.chosts.size() < MAXHOSTS) prog.chosts.push_back({name, fam});
}

// Operands in order: "-4" and "-6" (only the first two characters count)
// set the family of the hosts that follow.
void take_operands(int argc, char** argv) {
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "-4", 2) == 0) {
            prog.ai_fam_templ = AF_INET;
        } else if (std::strncmp(argv[i], "-6", 2) == 0) {
            prog.ai_fam_templ = AF_INET6;
        } else {
            add_host(argv[i], prog.ai_fam_templ);
        }
    }
    if (argc == 0) add_host("localhost", prog.ai_fam_templ);
}

void run_batch() {
    for (const host_entry& h : prog.chosts) {
        if (openhost(h.name.c_str(), h.fam) == 0) {
            prog.exit_status = 1; // its commands cannot run
            continue;
        }
        for (const std::string& c : prog.ccmds)
            docmd(c.c_str());
    }
}

} // namespace

int quorquery_main(int argc, char** argv) {
    init_lib();
    init_auth();
    ntp_srandom_system();
    init_all();
    if (!ipv6_works) prog.ai_fam_default = AF_INET;

    progname = argv[0];
    const int optct = ntpOptionProcess(&quorqueryOptions, argc, argv);
    argc -= optct;
    argv += optct;

    debug = int(OPT_VALUE_SET_DEBUG_LEVEL);
    if (HAVE_OPT(IPV4))
        prog.ai_fam_templ = AF_INET;
    else if (HAVE_OPT(IPV6))
        prog.ai_fam_templ = AF_INET6;
    else
        prog.ai_fam_templ = prog.ai_fam_default;
    if (HAVE_OPT(INTERACTIVE)) prog.interactive = true;
    if (HAVE_OPT(NUMERIC)) prog.showhostnames = false;
    prog.old_rv = HAVE_OPT(OLD_RV);

    take_operands(argc, argv);

    if (prog.ccmds.empty() && !prog.interactive && isatty(STDIN_FILENO) && isatty(STDERR_FILENO))
        prog.interactive = true;
    if (prog.interactive) signal_no_reset(SIGINT, abortcmd);

    if (!prog.ccmds.empty()) {
        run_batch();
    } else {
        (void)openhost(prog.chosts.front().name.c_str(), prog.chosts.front().fam);
        getcmds();
    }
    closehost();
    std::fflush(stdout);
    return prog.exit_status;
}

} // namespace quorquery

// The option library calls this for -c and -p, also when they come from the
// environment or the rc file.
extern "C" void quorquery_custom_opt_handler(tOptions* pOptions, tOptDesc* pOptDesc) {
    (void)pOptions;
    using quorquery::prog;
    switch (pOptDesc->optValue) {
    case 'c':
        if (prog.ccmds.size() < quorquery::MAXCMDS)
            prog.ccmds.emplace_back(pOptDesc->optArg.argString);
        break;
    case 'p':
        if (prog.ccmds.size() < quorquery::MAXCMDS) prog.ccmds.emplace_back("peers");
        break;
    default:
        std::fprintf(stderr, "quorquery_custom_opt_handler unexpected option '%c' (%d)\n",
                     pOptDesc->optValue, pOptDesc->optValue);
        std::exit(1);
    }
}
