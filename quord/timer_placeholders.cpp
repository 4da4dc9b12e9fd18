// Stands in for the one-second timer until it exists. It keeps only what
// the daemon's shell needs: SIGALRM once a second (the handler only
// counts), current_time, and the interface rescans, periodic and asked
// for by routing notices.
#include <signal.h>
#include <syslog.h>
#include <time.h>

#include <cstdlib>

#include "ntp_io.h"
#include "placeholders.h"
#include "quor/globals.h"
#include "quor/msyslog.h"
#include "quor/signals.h"
#include "quord.h"

volatile int alarm_flag;
int leapsec; // no leap second is ever near

namespace {

timer_t timer_id;
volatile int alarm_overflow;
unsigned long interface_timer;

void alarming(int /*sig*/)
{
    if (initializing)
        return;
    if (alarm_flag)
        alarm_overflow = alarm_overflow + 1;
    else
        alarm_flag = alarm_flag + 1;
}

} // namespace

void init_timer()
{
    alarm_flag = 0;
    alarm_overflow = 0;
    interface_timer = 0;
    if (timer_create(CLOCK_REALTIME, nullptr, &timer_id) == -1) {
        msyslog(LOG_ERR, "timer_create failed, %m");
        exit(1);
    }
    signal_no_reset(SIGALRM, alarming);
    itimerspec itimer{};
    itimer.it_interval.tv_sec = 1;
    itimer.it_value.tv_sec = 1;
    if (timer_settime(timer_id, 0, &itimer, nullptr) == -1) {
        msyslog(LOG_ERR, "interval timer %s failed, %m", "timer_settime");
        exit(1);
    }
}

void timer()
{
    ++current_time;
    if (interface_interval && interface_timer <= current_time) {
        timer_interfacetimeout(current_time + static_cast<unsigned long>(interface_interval));
        if (debug >= 2)
            mprintf("timer: interface update\n");
        interface_update(nullptr, nullptr);
    }
}

void timer_interfacetimeout(unsigned long timeout)
{
    interface_timer = timeout;
}

void intres_timeout_req(unsigned int /*seconds*/) {}
