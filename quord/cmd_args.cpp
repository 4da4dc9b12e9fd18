// The command line: option processing and applying the options to the
// running configuration.
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "control_server.h"
#include "ntp_config.h"
#include "ntp_io.h"
#include "ntp_loopfilter.h"
#include "ntp_proto_settings.h"
#include "ntp_util.h"
#include "quor/authkeys.h"
#include "quor/lib_strbuf.h"
#include "quor/msyslog.h"
#include "quor/opts_glue.h"
#include "quor/textconv.h"
#include "quord-opts.h"
#include "quord.h"

namespace {

// Applies the command line in two steps. parse_cmdline_opts consumes the options and leaves argc
// and argv at the first operand; getCmdOpts then applies the recorded options by calling the
// modules that own the settings or by storing into their globals. Operands are kept as servers,
// which config_peers adds later. A bad delay or trusted key is logged and skipped, while a bad
// update interval is counted and leads to the usage text.
constexpr double kSlewStepThreshold = 600.0;
constexpr unsigned short kVarRW = CTL_VAR_READ | CTL_VAR_WRITE;
constexpr unsigned short kVarRWDef = kVarRW | CTL_VAR_DEFAULT;

// With both families present, -4 switches IPv6 off and -6 switches IPv4 off; -4 is tested first,
// so it wins when both are given. With one family present, an option naming the absent one only
// draws a warning.
void check_address_families() {
    if (ipv4_works && ipv6_works) {
        if (HAVE_OPT(IPV4))
            ipv6_works = 0;
        else if (HAVE_OPT(IPV6))
            ipv4_works = 0;
    } else if (!ipv4_works && !ipv6_works) {
        msyslog(LOG_ERR, "Neither IPv4 nor IPv6 networking detected, fatal.");
        exit(1);
    } else if (HAVE_OPT(IPV4) && !ipv4_works) {
        msyslog(LOG_WARNING, "-4/--ipv4 ignored, IPv4 networking not found.");
    } else if (HAVE_OPT(IPV6) && !ipv6_works) {
        msyslog(LOG_WARNING, "-6/--ipv6 ignored, IPv6 networking not found.");
    }
}

void apply_broadcast_delay(const char* text) {
    double delay;
    if (std::sscanf(text, "%lf", &delay) == 1)
        proto_config(PROTO_BROADDELAY, 0, delay, nullptr);
    else
        msyslog(LOG_ERR, "command line broadcast delay value %s undecodable", text);
}

void apply_trusted_keys() {
    const int count = STACKCT_OPT(TRUSTEDKEY);
    const char** values = STACKLST_OPT(TRUSTEDKEY);
    for (int i = 0; i < count; ++i) {
        const char* text = values[i];
        // The whole text must be the number: "5x" is not key 5.
        char* end = nullptr;
        // strtol reports overflow only through errno, so it must be cleared first or an old ERANGE
        // would reject a valid key.
        errno = 0;
        const long key = std::strtol(text, &end, 10);
        if (end == text || *end != '\0' || errno == ERANGE || key <= 0 || key > NTP_MAXKEY) {
            msyslog(LOG_ERR, "command line trusted key %s is invalid", text);
            continue;
        }
        authtrust(static_cast<keyid_t>(key), 1);
    }
}

// The size handed on counts the closing NUL: "a=1" is passed as 4.
void apply_sys_vars(int count, const char** values, unsigned short flags) {
    for (int i = 0; i < count; ++i)
        set_sys_var(values[i], std::strlen(values[i]) + 1, flags);
}

// Returns 1 when the value is an error.
int apply_update_interval() {
    const long value = OPT_VALUE_UPDATEINTERVAL;
    if (value >= 0) {
        interface_interval = static_cast<int>(value);
        return 0;
    }
    std::fprintf(stderr, "command line interface update interval %ld must not be negative\n",
                 value);
    msyslog(LOG_ERR, "command line interface update interval %ld must not be negative", value);
    return 1;
}

} // namespace

void parse_cmdline_opts(int* pargc, char*** pargv) {
    // With 5 arguments of which 3 are used up, argc becomes 2 and argv points at the first
    // operand.
    const int optct = ntpOptionProcess(&quordOptions, *pargc, *pargv);
    *pargc -= optct;
    *pargv += optct;
}

void getCmdOpts(int argc, char** argv) {
    int errors = 0;

    check_address_families();
    if (HAVE_OPT(AUTHREQ))
        proto_config(PROTO_AUTHENTICATE, 1, 0.0, nullptr);
    else if (HAVE_OPT(AUTHNOREQ))
        proto_config(PROTO_AUTHENTICATE, 0, 0.0, nullptr);
    if (HAVE_OPT(BCASTSYNC)) proto_config(PROTO_BROADCLIENT, 1, 0.0, nullptr);
    // Replaces the default path, which getconfig stores before it calls this function.
    if (HAVE_OPT(CONFIGFILE)) config_file = OPT_ARG(CONFIGFILE);
    if (HAVE_OPT(DRIFTFILE)) stats_config(STATS_DRIFTFILE, OPT_ARG(DRIFTFILE));
    if (HAVE_OPT(PANICGATE)) allow_panic = 1;
    if (HAVE_OPT(KEYFILE)) getauthkeys(OPT_ARG(KEYFILE));
    if (HAVE_OPT(PIDFILE)) stats_config(STATS_PIDFILE, OPT_ARG(PIDFILE));
    if (HAVE_OPT(QUIT)) mode_quorset = 1;
    if (HAVE_OPT(PROPAGATIONDELAY)) apply_broadcast_delay(OPT_ARG(PROPAGATIONDELAY));
    if (HAVE_OPT(STATSDIR)) stats_config(STATS_STATSDIR, OPT_ARG(STATSDIR));
    if (HAVE_OPT(TRUSTEDKEY)) apply_trusted_keys();
    if (HAVE_OPT(VAR)) apply_sys_vars(STACKCT_OPT(VAR), STACKLST_OPT(VAR), kVarRW);
    if (HAVE_OPT(DVAR)) apply_sys_vars(STACKCT_OPT(DVAR), STACKLST_OPT(DVAR), kVarRWDef);
    if (HAVE_OPT(SLEW)) loop_config(LOOP_STEP, kSlewStepThreshold);
    if (HAVE_OPT(UPDATEINTERVAL)) errors += apply_update_interval();
    if (argc > 0) {
        // The array is borrowed, not copied; config_peers reads it and then clears both variables.
        cmdline_server_count = argc;
        cmdline_servers = argv;
    }
    // Checked last, so the remaining options are still applied and their errors logged before the
    // usage text.
    if (errors > 0) optionUsage(&quordOptions, 2);
}
