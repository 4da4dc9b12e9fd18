// The simple client's entry and the settings it takes from its options.
#pragma once

#include <sys/time.h>

struct event_base;

// Settings from the options; quorlite_main sets them, the rest of the run
// reads them.
extern int ntpver;           // version put into every request
extern double steplimit;     // seconds: with -S and -s, larger offsets are stepped
extern timeval gap;          // between two requests due together, below 1 s
extern int response_timeout; // seconds a query, and the whole run, may take
extern timeval response_tv;  // the same as a time value
extern int ai_fam_pref;      // family asked of the resolver: AF_UNSPEC, AF_INET, AF_INET6
extern event_base* base;     // the event loop
extern timeval start_tv;     // the loop's time just before it started

// The options the run consults after start-up. The flags count as given
// when set on the command line, in the environment or in the rc file.
struct client_options {
    bool step = false;            // -S: the clock may be stepped
    bool slew = false;            // -s: the clock may be slewed
    bool wait = false;            // --wait given in its positive form
    bool usereservedport = false; // -r: send from port 123
    bool authenticate = false;    // -a given
    int auth_key_id = -1;         // its key identifier
};
extern client_options client_opts;

// The settings as before option processing (tests).
void init_quorlite_settings();

// The settings from the processed options: debug level, request
// version, step limit, gap, the flags of client_opts; then the address
// family (AF_INET without IPv6).
void take_options();
void choose_family();

// The gap between requests for a gap option of that many milliseconds.
timeval gap_from_ms(long ms);

// The whole run; its exit status.
int quorlite_main(int argc, char** argv, const char* version);
// 1 when the run-time libevent is of the 2.1 series, else 0 (reported).
int libevent_version_ok();
