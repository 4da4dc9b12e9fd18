// The start-up state other daemon units read; see quord.h.
#include "quord.h"

int saved_argc;
char** saved_argv;
volatile int initializing;
int nofork;
int waitsync_fd_to_close = -1;
int priority_done = 2;
int config_priority_override;
int config_priority;
int listen_to_virtual_ips = 1;
int do_memlock = 1;
int unexpected_error_cnt;
int allow_panic;
int mode_quorset;
int cmdline_server_count;
char** cmdline_servers;
int was_alarmed;
