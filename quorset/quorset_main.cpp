// quorset's start-up, in its fixed order, and its main loop.
#include <sys/resource.h>
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "quor/authkeys.h"
#include "quor/authreadkeys.h"
#include "quor/globals.h"
#include "quor/lib_strbuf.h"
#include "quor/msyslog.h"
#include "quor/recvbuff.h"
#include "quorset.h"

namespace quorset {

namespace {

// Runs one synchronization from start-up to exit status. Options are parsed first, since logging,
// name lookup and sockets depend on them; servers are added before init_io, which sizes the
// receive pool by their number. The loop then feeds replies to receive and alarm ticks to timer,
// both of which complete servers, until clock_adjust can judge the collected samples.
constexpr int kPriority = -12; // asked for, not needed: a refusal is ignored

void usage() {
    std::fprintf(stderr,
                 "usage: %s [-46bBdqsuv] [-a key#] [-e delay] [-k file] [-p samples] "
                 "[-o version#] [-t timeo] server ...\n",
                 progname);
}

void setup_logging() {
    if (syslogit) {
        openlog("quorset", LOG_PID | LOG_NDELAY, LOG_DAEMON);
        setlogmask(debug ? LOG_UPTO(LOG_DEBUG) : LOG_UPTO(LOG_INFO));
    }
    // Without -s msyslog writes on the terminal: time stamp, name and pid.
}

// The -a key: read the key file and trust the key; fatal when either fails.
void setup_auth() {
    init_auth();
    if (!authreadkeys(opts.key_file)) {
        msyslog(LOG_ERR, "no key file <%s>, exiting", opts.key_file);
        std::exit(1);
    }
    authtrust(opts.sys_authkey, 1);
    if (!authhavekey(opts.sys_authkey)) {
        msyslog(LOG_ERR, "authentication key %lu unknown", (unsigned long)opts.sys_authkey);
        std::exit(1);
    }
}

} // namespace

// Silent servers end the loop too, because transmit stores a missing sample per unanswered
// request: with 4 samples and a time-out of 10 ticks, such a server completes 40 ticks (8 s) after
// its first request.
void run_loop() {
    while (run.complete_servers < run.sys_numservers) {
        bool was_alarmed = false;
        if (alarm_flag) {
            was_alarmed = true;
            alarm_flag = 0;
        }
        if (!was_alarmed && !has_full_recv_buffer()) {
            // A poll that times out leaves errno alone, so a stale value would be logged below.
            errno = 0;
            const int nfound = poll(run.fdmask, nfds_t(run.nbsock), run.timeout * 1000);
            if (nfound > 0)
                input_handler();
            else if (nfound == -1 && errno != EINTR)
                msyslog(LOG_ERR, "poll() error: %m");
            else if (nfound == 0 && errno != 0)
                msyslog(LOG_DEBUG, "poll(): nfound = %d, error: %m", nfound);
            if (alarm_flag) {
                was_alarmed = true;
                alarm_flag = 0;
            }
        }
        // Replies go before the tick: timer may call transmit, which would record a request as
        // unanswered while its reply still waits here.
        while (recvbuf* rb = get_full_recv_buffer()) {
            receive(rb);
            freerecvbuf(rb);
        }
        if (was_alarmed) timer();
    }
}

int quorsetmain(int argc, char** argv) {
    init_lib();
    if (!ipv6_works) opts.ai_fam_templ = AF_INET;
    progname = argv[0];
    syslogit = 0;

    int first_operand = argc;
    if (parse_options(argc, argv, &first_operand) != 0) {
        usage();
        return 2;
    }
    if (debug || opts.simple_query) {
        // Static, because stdout keeps using this buffer until exit.
        static char linebuf[1024];
        std::setvbuf(stdout, linebuf, _IOLBF, sizeof linebuf);
    }
    setup_logging();
    if (debug || opts.verbose) msyslog(LOG_NOTICE, "%s", Version);

    for (int i = first_operand; i < argc; ++i)
        addserver(argv[i]);
    if (run.sys_numservers == 0) {
        msyslog(LOG_ERR, "no servers can be used, exiting");
        return 1;
    }
    if (opts.sys_authenticate) setup_auth();

    init_io();
    if (!init_alarm()) return 1; // without the alarm no request would ever leave
    setpriority(PRIO_PROCESS, 0, kPriority);
    // Must precede the loop: while this is set, read_one discards each datagram it reads.
    run.initializing = 0;

    run_loop();
    return clock_adjust();
}

} // namespace quorset
