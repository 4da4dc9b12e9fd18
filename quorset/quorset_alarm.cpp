// The 0.2-second alarm that paces quorset's requests.
#include <cstdio>

#include "quor/globals.h"
#include "quor/signals.h"
#include "quorset.h"

namespace quorset {

bool init_alarm() {
    alarm_flag = 0;
    sigevent ev{};
    ev.sigev_notify = SIGEV_SIGNAL;
    ev.sigev_signo = SIGALRM;
    if (timer_create(CLOCK_REALTIME, &ev, &run.quorset_timerid) != 0) {
        std::fprintf(stderr, "init_alarm(): timer_create (...) FAILED\n");
        return false;
    }
    run.timer_made = true;
    signal_no_reset(SIGALRM, alarming);
    itimerspec its{};
    its.it_value.tv_nsec = 100000000;    // first after 0.1 s
    its.it_interval.tv_nsec = 200000000; // then every 0.2 s
    if (timer_settime(run.quorset_timerid, 0, &its, nullptr) != 0) {
        std::fprintf(stderr, "init_alarm(): timer_settime (...) FAILED\n");
        return false;
    }
    return true;
}

void alarming(int) {
    alarm_flag = alarm_flag + 1;
}

void timer() {
    ++current_time;
    // By index: a request may add a server (a multicast member) at the end.
    for (size_t i = 0; i < run.sys_servers.size(); ++i) {
        server_rec& s = *run.sys_servers[i];
        if (s.event_time != 0 && s.event_time <= current_time) transmit(s);
    }
}

} // namespace quorset
