// Start-up: the options, the command and host lists, then either the
// shell or every command against every host.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "quor/authkeys.h"
#include "quor/globals.h"
#include "quor/lib_strbuf.h"
#include "quor/opts_glue.h"
#include "quor/signals.h"
#include "quorctl.h"
// After every other header: the generated one brings <stdnoreturn.h>,
// whose noreturn macro would spoil [[noreturn]] in headers after it.
#include "quorctl-opts.h"

namespace quorctl {

program_state prog;

void init_program() {
    prog = program_state{};
}

namespace {

// SIGINT restarts the line reader's read: the handler itself writes the
// newline and, at the prompt, the prompt again, so that a SIGINT that comes
// just before the read begins is handled as one during it. Waits for an
// answer (poll) end with EINTR all the same.
void install_abortcmd() {
    signal_restarting(SIGINT, abortcmd);
}

void add_command(const char* cmd) {
    if (prog.ccmds.size() < MAXCMDS) prog.ccmds.emplace_back(cmd);
}

// Steps 4 to 10: the option library, then what its options ask for.
void take_options(int argc, char** argv) {
    const int optct = ntpOptionProcess(&quorctlOptions, argc, argv);
    argc -= optct;
    argv += optct;

    if (HAVE_OPT(IPV4))
        prog.ai_fam_templ = AF_INET;
    else if (HAVE_OPT(IPV6))
        prog.ai_fam_templ = AF_INET6;
    else
        prog.ai_fam_templ = prog.ai_fam_default;

    if (HAVE_OPT(COMMAND)) {
        const int n = STACKCT_OPT(COMMAND);
        const char** cmds = STACKLST_OPT(COMMAND);
        for (int i = 0; i < n; ++i)
            add_command(cmds[i]);
    }
    debug = int(OPT_VALUE_SET_DEBUG_LEVEL);
    if (HAVE_OPT(INTERACTIVE)) prog.interactive = 1;
    if (HAVE_OPT(NUMERIC)) prog.showhostnames = 0;
    if (HAVE_OPT(LISTPEERS)) add_command("listpeers");
    if (HAVE_OPT(PEERS)) add_command("peers");
    if (HAVE_OPT(SHOWPEERS)) add_command("dmpeers");

    if (argc == 0) {
        prog.chosts.emplace_back("localhost");
    } else {
        for (int i = 0; i < argc && prog.chosts.size() < MAXHOSTS; ++i)
            prog.chosts.emplace_back(argv[i]);
    }
}

} // namespace

void quorctl_setup(int argc, char** argv) {
    init_program();
    init_transport();
    init_shell();
    init_lib();
    init_auth();
    if (!ipv6_works) prog.ai_fam_default = AF_INET;
    progname = argv[0];

    take_options(argc, argv);

    if (prog.ccmds.empty() && !prog.interactive && isatty(fileno(stdin)) && isatty(fileno(stderr)))
        prog.interactive = 1;
    if (prog.interactive) install_abortcmd();
}

int quorctlmain(int argc, char** argv) {
    quorctl_setup(argc, argv);
    if (prog.ccmds.empty()) {
        (void)openhost(prog.chosts[0].c_str());
        getcmds();
        return 0;
    }
    for (const std::string& h : prog.chosts) {
        if (!openhost(h.c_str())) continue;
        for (const std::string& cmd : prog.ccmds) {
            if (prog.chosts.size() > 1) std::printf("--- %s ---\n", h.c_str());
            docmd(cmd.c_str());
        }
    }
    return 0;
}

} // namespace quorctl
