// Start-up of the daemon, its signal handlers, and the main loop.
#include "quord.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "control_server.h"
#include "isc/assertions.h"
#include "isc/error.h"
#include "ntp_config.h"
#include "ntp_io.h"
#include "ntp_loopfilter.h"
#include "ntp_monitor.h"
#include "ntp_peer.h"
#include "ntp_proto_settings.h"
#include "ntp_restrict.h"
#include "ntp_timer.h"
#include "ntp_util.h"
#include "private_requests.h"
#include "quor/authkeys.h"
#include "quor/authreadkeys.h"
#include "quor/clock_iface.h"
#include "quor/globals.h"
#include "quor/iosignal.h"
#include "quor/lib_strbuf.h"
#include "quor/msyslog.h"
#include "quor/ntp_random.h"
#include "quor/recvbuff.h"
#include "quor/signals.h"
#include "quor/textconv.h"
#include "quord-opts.h"
#include "refclock/refclock.h"
// Under clang the option library's header pulls in <stdnoreturn.h>, whose C
// macro noreturn would turn the C++ attribute below into [[_Noreturn]].
#undef noreturn
#include "quor/ntp_worker.h"

namespace {

constexpr size_t kCmdlineLogLen = 1024;
constexpr size_t kLibraryMsgLen = 256;
constexpr int kMaxUnexpectedErrors = 100;
constexpr long kStackPages = 50;
constexpr long kPageSize = 4096;
constexpr int kWaitSyncTimeoutStatus = 145;

int errno_status() {
    return errno != 0 ? errno : -1;
}

void set_umask() {
    const mode_t old = umask(0);
    umask(old != 0 ? old : 022);
}

void log_command_line() {
    char line[kCmdlineLogLen];
    size_t used = static_cast<size_t>(std::snprintf(line, sizeof(line), "Command line:"));
    for (int i = 0; i < saved_argc && used < sizeof(line) - 1; ++i) {
        const int n = std::snprintf(line + used, sizeof(line) - used, " %s", saved_argv[i]);
        if (n < 0) break;
        used += static_cast<size_t>(n);
    }
    msyslog(LOG_INFO, "%s", line);
}

void check_root() {
    if (getuid() == 0 || HAVE_OPT(SAVECONFIGQUIT)) return;
    msyslog_term = 1;
    msyslog(LOG_ERR, "must be run as root, not uid %ld", static_cast<long>(getuid()));
    exit(1);
}

void apply_interface_options() {
    if (HAVE_OPT(NOVIRTUALIPS)) listen_to_virtual_ips = 0;
    if (!HAVE_OPT(INTERFACE)) return;
    const int count = STACKCT_OPT(INTERFACE);
    const char** values = STACKLST_OPT(INTERFACE);
    for (int i = 0; i < count; ++i) {
        sockaddr_u addr;
        if (is_ip_address(values[i], AF_UNSPEC, &addr))
            add_nic_rule(MATCH_IFADDR, values[i], -1, ACTION_LISTEN);
        else
            add_nic_rule(MATCH_IFNAME, values[i], -1, ACTION_LISTEN);
    }
}

void apply_priority_options() {
    if (HAVE_OPT(NICE)) priority_done = 0;
    if (HAVE_OPT(PRIORITY)) {
        config_priority = static_cast<int>(OPT_VALUE_PRIORITY);
        config_priority_override = 1;
        priority_done = 0;
    }
}

// Returns the read end of the --wait-sync pipe, or -1 without waiting.
int prepare_wait_sync(long wait_sync) {
    if (wait_sync <= 0) return -1;
    nofork = 0;
    int fds[2];
    if (pipe(fds) != 0) {
        msyslog(LOG_ERR, "Pipe creation failed for --wait-sync: %m");
        exit(errno_status());
    }
    waitsync_fd_to_close = fds[1];
    return fds[0];
}

// From the system's random source, not from the clock: the values serve as
// nonces and key lists, and a start time is easy to guess.
void seed_random() {
    ntp_srandom_system();
}

void reopen_stdio_on_devnull() {
    const int fd = open("/dev/null", O_RDONLY);
    INSIST(fd == 0);
    INSIST(dup2(0, 1) == 1);
    INSIST(dup2(0, 2) == 2);
}

// The forked daemon leaves the terminal and every inherited descriptor.
void become_daemon() {
    closelog();
    if (syslog_file != nullptr) {
        std::fclose(syslog_file);
        syslog_file = nullptr;
        syslogit = 1;
    }
    close_all_except(waitsync_fd_to_close);
    install_termination_handlers();
    reopen_stdio_on_devnull();
    init_logging(progname, 0, 1);
    if (HAVE_OPT(LOGFILE)) setup_logfile(OPT_ARG(LOGFILE));
    if (setsid() == -1) msyslog(LOG_ERR, "setsid(): %m");
}

void detach(int waitsync_read_fd, long wait_sync) {
    if (nofork) return;
    const pid_t pid = fork();
    if (pid == -1) {
        msyslog(LOG_ERR, "fork: %m");
        exit(errno_status());
    }
    if (pid > 0) exit(wait_child_sync_if(waitsync_read_fd, static_cast<unsigned long>(wait_sync)));
    if (waitsync_read_fd != -1) close(waitsync_read_fd);
    become_daemon();
}

void install_signal_handlers() {
    signal_no_reset(SIGHUP, finish);
    signal_no_reset(SIGINT, finish);
    signal_no_reset(SIGQUIT, finish);
    signal_no_reset(SIGTERM, finish);
    signal_no_reset(SIGBUS, finish);
    signal_no_reset(SIGUSR1, moredebug);
    signal_no_reset(SIGUSR2, lessdebug);
    signal_no_reset(SIGPIPE, SIG_IGN);
}

// OpenSSL's digests and ciphers are not loaded here: the first key, MAC
// or IPv6 reference identifier loads them (ssl_init), so a daemon without
// keys never pays for them.
void init_subsystems() {
    init_auth();
    init_util();
    init_restrict();
    init_mon();
    init_timer();
    init_request();
    init_control();
    init_peer();
    init_refclock();
    set_process_priority();
    init_proto();
    init_io();
    init_loopfilter();
    mon_start(1);
}

void lock_memory() {
    if (!do_memlock || HAVE_OPT(SAVECONFIGQUIT)) return;
    if (mlockall(MCL_CURRENT | MCL_FUTURE) != 0) msyslog(LOG_ERR, "mlockall(): %m");
}

void take_alarm() {
    if (alarm_flag) {
        was_alarmed = 1;
        alarm_flag = 0;
    }
}

void run_timer_if_alarmed() {
    if (was_alarmed) {
        timer();
        was_alarmed = 0;
    }
}

// Runs the receivers of the queued buffers one after the other with
// SIGIO and SIGALRM left blocked: opening them around every receiver cost
// two system calls per datagram and let SIGIO in for each arrival. Input
// that arrives meanwhile waits in the sockets and is read in one go after
// the batch; its receive time is the kernel's arrival stamp, so it is not
// late (read_network_packet). An alarm taken during the batch is served
// as soon as it ends; the timer's signal may not run before that.
void drain_full_buffers() {
    recvbuf* rbuf = get_full_recv_buffer();
    while (rbuf != nullptr) {
        take_alarm();
        if (was_alarmed) {
            unblock_io_and_alarm();
            run_timer_if_alarmed();
            block_io_and_alarm();
        }
        if (rbuf->receiver == nullptr) {
            msyslog(LOG_ERR, "fatal: receive buffer callback NULL");
            abort();
        }
        rbuf->receiver(rbuf);
        freerecvbuf(rbuf);
        process_pending_signals();
        rbuf = get_full_recv_buffer();
    }
}

// Sleeps until input or the alarm comes, taking the signal without a
// handler frame (under load one is already pending and it returns at
// once). A SIGIO taken is noted as pending input; another signal's
// handler may also end the wait, and the loop then looks at its flags.
void wait_for_work() {
    if (io_handler() == SIGALRM) alarming(SIGALRM);
}

[[noreturn]] void main_loop() {
    was_alarmed = 0;
    for (;;) {
        process_pending_signals();
        take_alarm();
        if (!was_alarmed && !has_full_recv_buffer() && !input_pending()) wait_for_work();
        service_pending_input();
        process_pending_signals();
        take_alarm();
        if (was_alarmed) {
            unblock_io_and_alarm();
            run_timer_if_alarmed();
            block_io_and_alarm();
        }
        drain_full_buffers();
        serve_ended_clocks();
    }
}

} // namespace

void assertion_failed(const char* file, int line, isc_assertiontype_t type, const char* cond) {
    isc_assertion_setcallback(nullptr);
    msyslog(LOG_ERR, "%s:%d: %s(%s) failed", file, line, isc_assertion_typetotext(type), cond);
    msyslog(LOG_ERR, "exiting (due to assertion failure)");
    abort();
}

void library_fatal_error(const char* file, int line, const char* format, va_list args) {
    isc_error_setfatal(nullptr);
    char text[kLibraryMsgLen];
    mvsnprintf(text, sizeof(text), format, args);
    msyslog(LOG_ERR, "%s:%d: fatal error:", file, line);
    msyslog(LOG_ERR, "%s", text);
    msyslog(LOG_ERR, "exiting (due to fatal error in library)");
    abort();
}

void library_unexpected_error(const char* file, int line, const char* format, va_list args) {
    if (unexpected_error_cnt >= kMaxUnexpectedErrors) return;
    char text[kLibraryMsgLen];
    mvsnprintf(text, sizeof(text), format, args);
    msyslog(LOG_ERR, "%s:%d: unexpected error:", file, line);
    msyslog(LOG_ERR, "%s", text);
    if (++unexpected_error_cnt == kMaxUnexpectedErrors)
        msyslog(LOG_ERR, "Too many errors.  Shutting up.");
}

bool saveconfigquit_given() {
    return HAVE_OPT(SAVECONFIGQUIT);
}

int wait_child_sync_if(int pipe_read_fd, unsigned long wait_sync) {
    if (wait_sync == 0) return 0;
    if (waitsync_fd_to_close != -1) {
        close(waitsync_fd_to_close);
        waitsync_fd_to_close = -1;
    }
    const time_t end = clock_time() + static_cast<time_t>(wait_sync);
    for (;;) {
        const time_t left = end - clock_time();
        const time_t remaining = left > 0 ? left : 0;
        fd_set fds;
        FD_ZERO(&fds);
        FD_SET(pipe_read_fd, &fds);
        timeval tv{remaining, 0};
        const int rc = select(pipe_read_fd + 1, &fds, nullptr, nullptr, &tv);
        if (rc > 0) return 0;
        if (rc == -1 && errno == EINTR) {
            if (remaining > 0) continue;
            break;
        }
        if (rc == -1) {
            msyslog(LOG_ERR, "--wait-sync select failed: %m");
            return errno_status();
        }
        FD_ZERO(&fds);
        FD_SET(pipe_read_fd, &fds);
        timeval zero{0, 0};
        if (select(pipe_read_fd + 1, &fds, nullptr, nullptr, &zero) > 0) return 0;
        break;
    }
    std::fprintf(stderr, "%s: -w/--wait-sync %ld timed out.\n", progname,
                 static_cast<long>(wait_sync));
    return kWaitSyncTimeoutStatus;
}

void set_process_priority() {
    if (debug > 1)
        msyslog(LOG_DEBUG, "set_process_priority: %s: priority_done is <%d>",
                priority_done ? "Leave priority alone" : "Attempt to set priority", priority_done);
    if (priority_done == 0) {
        int pmax = sched_get_priority_max(SCHED_FIFO);
        if (config_priority_override) {
            const int pmin = sched_get_priority_min(SCHED_FIFO);
            pmax =
                config_priority < pmin ? pmin : (config_priority > pmax ? pmax : config_priority);
        }
        sched_param param{};
        param.sched_priority = pmax;
        if (sched_setscheduler(0, SCHED_FIFO, &param) == -1)
            msyslog(LOG_ERR, "sched_setscheduler(): %m");
        else
            ++priority_done;
    }
    if (priority_done == 0) {
        if (setpriority(PRIO_PROCESS, 0, -12) == -1)
            msyslog(LOG_ERR, "setpriority() error: %m");
        else
            ++priority_done;
    }
    if (priority_done == 0)
        msyslog(LOG_ERR, "set_process_priority: No way found to improve our priority");
}

int quordmain(int argc, char** argv) {
    initializing = 1;
    install_termination_handlers();
    set_umask();
    saved_argc = argc;
    saved_argv = argv;
    progname = argv[0];

    parse_cmdline_opts(&argc, &argv);
    debug = static_cast<int>(OPT_VALUE_SET_DEBUG_LEVEL);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    nofork = HAVE_OPT(NOFORK) || HAVE_OPT(QUIT) || HAVE_OPT(SAVECONFIGQUIT) || debug != 0;

    init_logging(progname, NLOG_SYNCINFO | NLOG_SYNCEVENT | NLOG_SYNCSTATUS | NLOG_SYNCSTATIST, 1);
    if (HAVE_OPT(LOGFILE)) {
        syslogit = 0;
        change_logfile(OPT_ARG(LOGFILE), false);
    } else {
        if (nofork) msyslog_term = 1;
        if (HAVE_OPT(SAVECONFIGQUIT)) syslogit = 0;
    }
    msyslog(LOG_NOTICE, "%s: Starting", Version);
    log_command_line();
    process_pending_signals();

    isc_assertion_setcallback(assertion_failed);
    isc_error_setfatal(library_fatal_error);
    isc_error_setunexpected(library_unexpected_error);

    check_root();
    apply_interface_options();
    apply_priority_options();
    const long wait_sync = HAVE_OPT(WAIT_SYNC) ? OPT_VALUE_WAIT_SYNC : 0;
    const int waitsync_read_fd = prepare_wait_sync(wait_sync);

    init_lib();
    seed_random();
    process_pending_signals();
    detach(waitsync_read_fd, wait_sync);

    ntp_rlimit(RLIMIT_STACK, kStackPages * kPageSize, kPageSize, "4k");
    install_signal_handlers();
    process_pending_signals();
    init_subsystems();
    process_pending_signals();
    getconfig(argc, argv);
    process_pending_signals();
    lock_memory();
    loop_config(1, 0.0);
    report_event(EVNT_SYSRESTART, nullptr, nullptr);
    process_pending_signals();

    initializing = 0;
    block_io_and_alarm();
    main_loop();
}
