// The simple client's start-up, in a fixed order, and its exit status.
#include "quorlite_main.h"

#include <event2/event.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>

#include "client_keys.h"
#include "clock_setting.h"
#include "isc/net.h"
#include "kod_db.h"
#include "log_setup.h"
#include "query_engine.h"
#include "quor/authkeys.h"
#include "quor/globals.h"
#include "quor/lib_strbuf.h"
#include "quor/msyslog.h"
#include "quor/ntp_worker.h"
#include "quor/opts_glue.h"
#include "quorlite-opts.h"

// Turns the command line into module-wide settings, then runs one event loop to its end.
// quorlite_main fixes the order: options are parsed before take_options and choose_family copy
// them into the globals, and the event base exists before sockets are opened and lookups queued.
// Those globals are then the shared state for callbacks run by event_base_dispatch. The exit
// status depends on time_adjusted and on whether a clock change was asked for.
int ntpver = 4;
double steplimit = 0.0;
timeval gap{};
int response_timeout = 5;
timeval response_tv{5, 0};
int ai_fam_pref = AF_UNSPEC;
event_base* base = nullptr;
timeval start_tv{};
client_options client_opts;

namespace {

// Keeps the major and minor bytes and drops the patch level: 0x02010c00 masked gives 0x02010000,
// so any 2.1 release passes.
constexpr uint32_t LIBEVENT_SERIES_MASK = 0xffff0000;
constexpr uint32_t LIBEVENT_SERIES_2_1 = 0x02010000;

// The event base; null (reported) when it cannot be made.
event_base* make_event_base() {
    event_config* evcfg = event_config_new();
    if (evcfg == nullptr) {
        std::printf("%s: event_config_new() failed!\n", progname);
        return nullptr;
    }
    // Reply time stamps come from the loop's time: the precise monotonic
    // clock, not the coarse one that ticks in milliseconds.
    event_config_set_flag(evcfg, EVENT_BASE_FLAG_PRECISE_TIMER);
    event_base* b = event_base_new_with_config(evcfg);
    event_config_free(evcfg);
    if (b == nullptr) std::printf("%s: event_base_new() failed!\n", progname);
    return b;
}

void queue_lookups(int hostc, char** hostv) {
    if (HAVE_OPT(BROADCAST)) {
        int cn = STACKCT_OPT(BROADCAST);
        const char** cp = STACKLST_OPT(BROADCAST);
        while (cn-- > 0)
            handle_lookup(*cp++, CTX_BCST);
    }
    if (HAVE_OPT(CONCURRENT)) {
        int cn = STACKCT_OPT(CONCURRENT);
        const char** cp = STACKLST_OPT(CONCURRENT);
        while (cn-- > 0)
            handle_lookup(*cp++, CTX_UCST | CTX_CONC);
    }
    for (int i = 0; i < hostc; ++i)
        handle_lookup(hostv[i], CTX_UCST);
}

} // namespace

void take_options() {
    debug = int(OPT_VALUE_SET_DEBUG_LEVEL);
    if (debug >= 2)
        mprintf("init_lib() done, %s%s\n", ipv4_works ? "ipv4_works " : "",
                ipv6_works ? "ipv6_works " : "");
    ntpver = int(OPT_VALUE_NTPVERSION);
    // The option is in milliseconds: 128 becomes 0.128 s.
    steplimit = double(OPT_VALUE_STEPLIMIT) / 1000;
    gap = gap_from_ms(long(OPT_VALUE_GAP));
    client_opts.step = HAVE_OPT(STEP);
    client_opts.slew = HAVE_OPT(SLEW);
    // HAVE_OPT is also true for the negated form, so ENABLED_OPT has to confirm it.
    client_opts.wait = HAVE_OPT(WAIT) && ENABLED_OPT(WAIT);
    client_opts.usereservedport = HAVE_OPT(USERESERVEDPORT);
    client_opts.authenticate = HAVE_OPT(AUTHENTICATION);
    if (client_opts.authenticate) client_opts.auth_key_id = int(OPT_VALUE_AUTHENTICATION);
}

// The probe outranks the options: without IPv6, even -6 ends as AF_INET. With both options given
// IPv4 wins, and with neither the value stays as it was, AF_UNSPEC at start-up.
void choose_family() {
    if (isc_net_probeipv6() != ISC_R_SUCCESS) {
        ai_fam_pref = AF_INET;
        if (debug >= 1) mprintf("No ipv6 support available, forcing ipv4\n");
    } else if (HAVE_OPT(IPV4)) {
        ai_fam_pref = AF_INET;
    } else if (HAVE_OPT(IPV6)) {
        ai_fam_pref = AF_INET6;
    }
}

void init_quorlite_settings() {
    ntpver = 4;
    steplimit = 0.0;
    gap = timeval{};
    response_timeout = 5;
    response_tv = timeval{5, 0};
    ai_fam_pref = AF_UNSPEC;
    start_tv = timeval{};
    client_opts = client_options{};
}

// Clamps to what tv_usec may hold, leaving tv_sec at 0: 50 gives 50000, 1500 gives 1500000 and is
// cut to 999999, and -5 gives 0. Widening before the multiplication keeps the product from
// overflowing where long has 32 bits.
timeval gap_from_ms(long ms) {
    long long usec = static_cast<long long>(ms) * 1000;
    if (usec < 0) usec = 0;
    if (usec > 999999) usec = 999999;
    return timeval{0, suseconds_t(usec)};
}

int libevent_version_ok() {
    const uint32_t have = event_get_version_number();
    if ((have & LIBEVENT_SERIES_MASK) == LIBEVENT_SERIES_2_1) return 1;
    std::fprintf(stderr, "Incompatible libevent versions: have %s, built with %s\n",
                 event_get_version(), LIBEVENT_VERSION);
    return 0;
}

int quorlite_main(int argc, char** argv, const char* version) {
    quorlite_init_logging(argv[0]);
    if (!libevent_version_ok()) std::exit(70);
    init_lib();
    init_auth();

    // The result is the index of the first operand: with argc 4 and three entries consumed, hostc
    // is 1 and hostv[0] is argv[3].
    const int optct = ntpOptionProcess(&quorliteOptions, argc, argv);
    const int hostc = argc - optct;
    char** hostv = argv + optct;
    take_options();
    if (HAVE_OPT(LOGFILE)) open_logfile(OPT_ARG(LOGFILE));
    msyslog(LOG_INFO, "%s", version);

    if (hostc <= 0 && !HAVE_OPT(BROADCAST) && !HAVE_OPT(CONCURRENT)) {
        std::printf("%s: Must supply at least one of -b hostname, -c hostname, or hostname.\n",
                    progname);
        std::exit(64);
    }
    response_timeout = int(OPT_VALUE_TIMEOUT);
    response_tv = timeval{time_t(response_timeout), 0};
    choose_family();

    kod_init_kod_db(OPT_ARG(KOD), false);
    if (HAVE_OPT(KEYFILE)) auth_init(OPT_ARG(KEYFILE), &keys);

    event_set_log_callback(quorlite_libevent_log_cb);
    // libevent requires debug mode to be switched on before any event or base is created.
    if (debug >= 1) event_enable_debug_mode();
    base = make_event_base();
    if (base == nullptr) return -1;

    worker_per_query = 1;
    // The hook creates its events on base, so base must exist first, and the hook must be in place
    // before a lookup needs the worker.
    addremove_io_fd = quorlite_addremove_fd;
    open_sockets();
    queue_lookups(hostc, hostv);

    gettimeofday_cached(base, &start_tv);
    event_base_dispatch(base);
    event_base_free(base);
    base = nullptr;

    // A run that was not asked to change the clock returns 0 here even if no server replied.
    if (!time_adjusted && (client_opts.step || client_opts.slew)) return 1;
    return 0;
}
