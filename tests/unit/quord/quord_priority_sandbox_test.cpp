// Raising the scheduling priority at start-up. Runs in the sandbox: a
// child process with no real-time or nice allowance tries, is refused and
// says so; the host's scheduler is never asked for anything.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../libquor/log_capture.h"
#include "quor/globals.h"
#include "quord.h"

namespace {

struct Case {
    const char* what;
    int priority_done;
    int override_priority; // config_priority_override
    int debug_level;
    int want_done; // priority_done afterwards
    std::vector<std::string> logged;
    std::vector<std::string> not_logged;
};

// Runs set_process_priority in a child whose limits forbid any raise and
// reports the child's priority_done as its exit status.
int run_refused(const Case& c) {
    const pid_t pid = fork();
    if (pid == 0) {
        const rlimit none{0, 0};
        if (setrlimit(RLIMIT_RTPRIO, &none) != 0 || setrlimit(RLIMIT_NICE, &none) != 0) _exit(100);
        init_quord_state();
        priority_done = c.priority_done;
        config_priority_override = c.override_priority;
        config_priority = 5000; // clamped into the class's range
        debug = c.debug_level;
        set_process_priority();
        std::fflush(syslog_file);
        _exit(priority_done);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ProcessPriority, RefusedRaisesAreLoggedAndStartUpGoesOn) {
    const Case cases[] = {
        {"nothing asked", 2, 0, 0, 2, {}, {"sched_setscheduler", "setpriority", "No way found"}},
        {"nothing asked, traced",
         2,
         0,
         2,
         2,
         {"set_process_priority: Leave priority alone: priority_done is <2>"},
         {"sched_setscheduler"}},
        {"nice refused",
         0,
         0,
         0,
         0,
         {"sched_setscheduler(): Operation not permitted", "setpriority() error: Permission denied",
          "set_process_priority: No way found to improve our priority"},
         {"priority_done is"}},
        {"priority refused, traced",
         0,
         1,
         2,
         0,
         {"set_process_priority: Attempt to set priority: priority_done is <0>",
          "sched_setscheduler(): Operation not permitted",
          "set_process_priority: No way found to improve our priority"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        ASSERT_EQ(run_refused(c), c.want_done);
        for (const std::string& s : c.logged)
            EXPECT_TRUE(log.contains(s)) << s << "\n" << log.text();
        for (const std::string& s : c.not_logged)
            EXPECT_FALSE(log.contains(s)) << s << "\n" << log.text();
    }
}

} // namespace
