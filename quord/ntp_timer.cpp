// The one-second timer and the periodic tasks it drives.
#include "ntp_timer.h"

#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "autokey.h"
#include "control_server.h"
#include "ntp_config.h"
#include "ntp_io.h"
#include "ntp_leapsec.h"
#include "ntp_loopfilter.h"
#include "ntp_peer.h"
#include "ntp_proto.h"
#include "ntp_proto_select.h"
#include "ntp_proto_xmit.h"
#include "ntp_util.h"
#include "quor/authkeys.h"
#include "quor/clock_iface.h"
#include "quor/control_message.h"
#include "quor/fixed_point.h"
#include "quor/globals.h"
#include "quor/log_limit.h"
#include "quor/msyslog.h"
#include "quor/ntp_calendar.h"
#include "quor/ntp_packet.h"
#include "quor/ntp_worker.h"
#include "quor/signals.h"
#include "quor/systime.h"
#include "quord.h"
#include "refclock/refclock.h"

timer_state timer_module;

namespace {

timer_t timer_id;

constexpr int LEAPFILE_WARN_DAYS = 31; // warn of a leap file expiring sooner

// System events (peer events add 0x80 and name their association).

constexpr int STRATUM_LOOP_MAX = 1; // at or below it the orphan refid reads "LOOP"

// The handler writes its trace with write(2): no formatted output here.
void trace_alarm(std::string_view text) {
    if (debug >= 4) (void)!write(1, text.data(), text.size());
}

void refclock_timers() {
    for (peer* p = peer_list; p != nullptr; p = p->next)
        if (p->assoc_flags & FLAG_REFCLOCK) refclock_timer(p);
}

// Polls every association whose time has come; the next one is taken
// first, since a poll may remove the association.
void poll_associations() {
    peer* next = nullptr;
    for (peer* p = peer_list; p != nullptr; p = next) {
        next = p->next;
        if (p->headway > 0) --p->headway;
        if (p->nextdate > current_time) continue;
        if (p->assoc_flags & FLAG_REFCLOCK)
            refclock_transmit(p);
        else
            transmit(p);
    }
}

void orphan_mode() {
    if (sys_orphan >= 16 || sys_peer != nullptr || current_time <= orphwait) return;
    if (sys_leap == LEAP_NOTINSYNC) {
        sys_leap = 0;
        if (crypto_flags) crypto_update();
    }
    sys_stratum = static_cast<uint8_t>(sys_orphan);
    sys_refid = sys_stratum <= STRATUM_LOOP_MAX ? refid_of_text("LOOP") : htonl(0x7f000001);
    sys_offset = 0;
    sys_rootdelay = 0;
    sys_rootdisp = 0;
    // The orphan parent is its own reference: a server that says it is
    // synchronized names the time it last was, not "never", or clients
    // that check the reference time's age refuse it.
    get_systime(&sys_reftime);
}

void set_leap_indicator() {
    if (sys_leap == LEAP_NOTINSYNC) return;
    if (leapsec >= 2 && leapdif != 0)
        sys_leap = leapdif > 0 ? LEAP_ADDSECOND : LEAP_DELSECOND;
    else
        sys_leap = 0;
}

void check_leap_file_age(uint32_t now, const time_t* wall) {
    if (sys_tai == 0 || !leapsec_expired(now, wall)) return;
    const int result = check_leap_file();
    if (check_leapfile >= current_time) return;
    check_leapfile += SECSPERDAY;
    if (result == -1) return;
    if (result == 0) {
        report_event(EVNT_LEAPVAL, nullptr, nullptr);
        msyslog(LOG_WARNING, "timer: leapseconds data file <%s> has expired!",
                leapseconds_file ? leapseconds_file : "");
    } else if (result < LEAPFILE_WARN_DAYS) {
        msyslog(LOG_WARNING,
                "timer: leapseconds data file <%s> will expire in less than %d days' time.",
                leapseconds_file ? leapseconds_file : "", result);
    }
}

// The leap second fired: step the clock by the warp the table asks for.
void execute_leap(const leap_result& lsdata) {
    if (lsdata.warped < 0) {
        step_systime(lsdata.warped);
        msyslog(LOG_NOTICE, "Inserting positive leap second.");
    } else if (lsdata.warped > 0) {
        step_systime(lsdata.warped);
        msyslog(LOG_NOTICE, "Inserting negative leap second.");
    }
    report_event(EVNT_LEAP, nullptr, nullptr);
}

} // namespace

void reset_timer_state() {
    current_time = 0;
    timer_module = timer_state{};
}

void set_timer_or_die(const itimerspec* value) {
    if (timer_settime(timer_id, 0, value, nullptr) == -1) {
        msyslog(LOG_ERR, "interval timer %s failed, %m", "timer_settime");
        exit(1);
    }
}

void init_timer() {
    reset_timer_state();
    if (timer_create(CLOCK_REALTIME, nullptr, &timer_id) == -1) {
        msyslog(LOG_ERR, "timer_create failed, %m");
        exit(1);
    }
    signal_no_reset(SIGALRM, alarming);
    itimerspec itimer{};
    itimer.it_interval.tv_sec = 1;
    itimer.it_value.tv_sec = 1;
    set_timer_or_die(&itimer);
}

void reinit_timer() {
    itimerspec itimer{};
    timer_gettime(timer_id, &itimer);
    if (itimer.it_value.tv_sec < 0 || itimer.it_value.tv_sec > 1) itimer.it_value.tv_sec = 1;
    if (itimer.it_value.tv_nsec < 0) itimer.it_value.tv_nsec = 0;
    if (itimer.it_value.tv_sec == 0 && itimer.it_value.tv_nsec == 0) itimer.it_value.tv_sec = 1;
    itimer.it_interval.tv_sec = 1;
    itimer.it_interval.tv_nsec = 0;
    set_timer_or_die(&itimer);
}

void alarming(int /*sig*/) {
    if (initializing) {
        trace_alarm("alarming: initializing TRUE\n");
        return;
    }
    if (alarm_flag) {
        alarm_overflow = alarm_overflow + 1;
        trace_alarm("alarming: overflow\n");
    } else {
        alarm_flag = alarm_flag + 1;
        trace_alarm("alarming: normal\n");
    }
}

void timer() {
    current_time += 1;

    if (adjust_timer <= current_time) {
        adjust_timer += 1;
        adj_host_clock();
        refclock_timers();
    }

    poll_associations();
    orphan_mode();
    // The server cookies' secret is renewed now and then, so one learnt
    // does not serve for ever.
    if (crypto_flags != 0 && current_time % (1UL << NTP_REFRESH) == 0) crypto_new_private();

    lfp now{};
    get_systime(&now);
    const time_t wall = clock_time();

    if (leapsec != 0 || current_time % 8 == 0)
        check_leapsec(now.seconds, &wall, sys_leap == LEAP_NOTINSYNC);
    set_leap_indicator();

    if (huffpuff_timer <= current_time) {
        huffpuff_timer += HUFFPUFF;
        huffpuff();
    }

    if (keys_timer <= current_time) {
        // The exponent comes from the configuration: kept to 1 s .. 2^31 s
        // so that the shift is defined and the period always advances.
        keys_timer += 1UL << std::clamp(sys_automax, 0, MAX_AUTOMAX);
        auth_agekeys();
    }

    if (interface_interval != 0 && interface_timer <= current_time) {
        timer_interfacetimeout(current_time + static_cast<unsigned long>(interface_interval));
        if (debug >= 2) mprintf("timer: interface update\n");
        interface_update(nullptr, nullptr);
    }

    if (worker_idle_timer != 0 && worker_idle_timer <= current_time) worker_idle_timer_fired();

    if (stats_timer <= current_time) {
        stats_timer += HOUR;
        write_stats();
        check_leap_file_age(now.seconds, &wall);
    }

    // Counts of rate-limited log lines come out within a second of their
    // minute's end, even when the flood that caused them has stopped.
    log_limit_flush();
}

void timer_interfacetimeout(unsigned long when) {
    interface_timer = when;
}

void intres_timeout_req(unsigned int seconds) {
    worker_idle_timer = seconds == 0 ? 0 : current_time + seconds;
}

void timer_clr_stats() {
    timer_xmtcalls = 0;
    timer_timereset = current_time;
}

void check_leapsec(uint32_t now, const time_t* wall, bool reset) {
    leapsec_electric(pll_control && kern_enable ? 1 : 0);

    leap_result lsdata{};
    uint8_t lsprox = LSPROX_NOWARN;
    if (reset) {
        leapsec_reset_frame();
    } else if (leapsec_query(&lsdata, now, wall)) {
        execute_leap(lsdata);
        lsprox = LSPROX_NOWARN;
        leapsec = LSPROX_NOWARN;
        sys_tai = static_cast<uint32_t>(lsdata.tai_offset);
    } else {
        lsprox = lsdata.proximity;
        sys_tai = static_cast<uint32_t>(lsdata.tai_offset);
    }

    if ((leapsec != 0 || lsprox < LSPROX_ALERT) && leapsec < lsprox) {
        if (leapsec == 0 && lsprox >= LSPROX_SCHEDULE) {
            if (lsdata.dynamic && sys_peer != nullptr)
                report_event(PEER_EVENT | EVNT_ARMED, sys_peer, nullptr);
            else
                report_event(EVNT_ARMED, nullptr, nullptr);
        }
        leapsec = lsprox;
    }
    if (leapsec > lsprox) {
        if (leapsec >= LSPROX_SCHEDULE && lsprox == LSPROX_NOWARN)
            report_event(EVNT_DISARMED, nullptr, nullptr);
        leapsec = lsprox;
    }
    leapdif = leapsec >= LSPROX_SCHEDULE ? lsdata.tai_step : 0;
}
