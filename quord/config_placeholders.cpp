// Stands in for the configuration appliers until they exist: no file is
// read, so (as when the configuration file cannot be opened) only the
// command line is applied and the sockets are opened.
#include <sys/resource.h>
#include <syslog.h>

#include "ntp_io.h"
#include "placeholders.h"
#include "quor/msyslog.h"
#include "quord.h"

const char *config_file;

void getconfig(int argc, char **argv)
{
    config_file = "/etc/ntp.conf";
    getCmdOpts(argc, argv);
    io_open_sockets();
}

void ntp_rlimit(int rl_what, long long rl_value, int /*rl_scale*/, const char * /*rl_sstr*/)
{
    rlimit rl;
    if (getrlimit(rl_what, &rl) != 0)
        return;
    rl.rlim_cur = static_cast<rlim_t>(rl_value);
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_cur > rl.rlim_max)
        rl.rlim_cur = rl.rlim_max;
    if (setrlimit(rl_what, &rl) != 0)
        msyslog(LOG_ERR, "Cannot set resource limit %d to %lld: %m", rl_what, rl_value);
}

int sys_automax = 12;
