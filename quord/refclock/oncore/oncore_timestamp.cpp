// The Oncore driver's time: the PPS capture set up at start, one time
// stamp a second with the TRAIM sawtooth correction, and the receiver's
// three ways of announcing a leap second.
#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ntp_loopfilter.h"
#include "ntp_peer.h"
#include "refclock/oncore/oncore.h"
#include "refclock/refclock_driver.h"
#include "refclock/refclock_filter.h"

namespace {

constexpr std::size_t STAMP_LINE = 160; // 159 characters and the NUL
constexpr std::size_t STAMP_ROOM = 512; // what the formats can give, cut to STAMP_LINE

void no_sample(oncore_unit* up) {
    up->assoc->assoc_flags &= ~FLAG_PPS;
}

// An offset of ns nanoseconds as a normalized timespec: a configured PPS
// offset near a second must not leave the nanoseconds out of range.
timespec offset_of(long ns) {
    constexpr long second = 1000000000L;
    long sec = ns / second, nsec = ns % second;
    if (nsec < 0) {
        nsec += second;
        --sec;
    }
    return {sec, nsec};
}

// The TRAIM message that matches the channel count in use.
const char* traim_id(int channels) {
    return channels == 6 ? "Bn" : channels == 8 ? "En" : channels == 12 ? "Hn" : "";
}

// The line as the formats give it; the caller cuts it to 159 characters.
void stamp_line(const oncore_unit* up, char (&line)[STAMP_ROOM], const timespec& edge,
                uint32_t fraction) {
    const refclock_state* pp = up->clock;
    const uint8_t* p = up->last_posn;
    const uint8_t* t = up->last_traim;
    const bool twelve = up->channels == 12;
    char text1[8] = "x", text2[8] = "x", sigma[8] = "xx", saw[8] = "xxx";
    if (up->traim != 0) {
        const std::size_t base = twelve ? 6 : 21;
        std::snprintf(text1, sizeof text1, "%d", t[base]);
        std::snprintf(text2, sizeof text2, "%d", t[base + 1]);
        const std::size_t s = twelve ? 12 : 23;
        std::snprintf(sigma, sizeof sigma, twelve ? "%d" : "%2d", t[s] << 8 | t[s + 1]);
        std::snprintf(saw, sizeof saw, "%3d", static_cast<int8_t>(t[twelve ? 14 : 25]));
    }
    const auto nsec = static_cast<unsigned long>(fraction / 4294967296.0 * 1e9);
    const auto sec = static_cast<unsigned>(edge.tv_sec + JAN_1970);
    const long unix_mod = static_cast<long>(edge.tv_sec % 60);
    if (twelve) {
        std::snprintf(line, sizeof line,
                      "%u.%09lu %d %d %2d %2d %2d %2ld rstat %02x dop %4.1f nsat %2d,%d traim "
                      "%d,%s,%s sigma %s neg-sawtooth %s sat %d%d%d%d%d%d%d%d%d%d%d%d",
                      sec, nsec, pp->year, pp->day, pp->hour, pp->minute, pp->second, unix_mod,
                      p[129] << 8 | p[130], 0.1 * (256 * p[53] + p[54]), p[55], p[56], up->traim,
                      text1, text2, sigma, saw, p[58], p[64], p[70], p[76], p[82], p[88], p[94],
                      p[100], p[106], p[112], p[118], p[124]);
        return;
    }
    const std::size_t status = up->channels == 6 ? 64 : 72;
    std::snprintf(line, sizeof line,
                  "%u.%09lu %d %d %2d %2d %2d %2ld rstat   %02x dop %4.1f nsat %2d,%d traim "
                  "%d,%s,%s sigma %s neg-sawtooth %s sat %d%d%d%d%d%d%d%d",
                  sec, nsec, pp->year, pp->day, pp->hour, pp->minute, pp->second, unix_mod,
                  p[status], 0.1 * (256 * p[35] + p[36]), p[38], p[39], up->traim, text1, text2,
                  sigma, saw, p[41], p[45], p[49], p[53], p[57], p[61], p[65], p[69]);
}

void set_pp_leap(oncore_unit* up, uint8_t leap, int level) {
    static constexpr const char* names[] = {"Set pp.leap to LEAP_NOWARNING",
                                            "Set pp.leap to LEAP_ADDSECOND",
                                            "Set pp.leap to LEAP_DELSECOND"};
    up->clock->leap = leap;
    oncore_log(up, level, names[leap]);
}

} // namespace

int oncore_ppsapi(oncore_unit* up) {
    int cap = 0;
    if (time_pps_getcap(up->pps_handle, &cap) < 0) {
        oncore_log(up, LOG_ERR, "time_pps_getcap failed: %m");
        return 0;
    }
    if (time_pps_getparams(up->pps_handle, &up->pps_params) < 0) {
        oncore_log(up, LOG_ERR, "time_pps_getparams failed: %m");
        return 0;
    }
    const int capture = up->pps_assert ? PPS_CAPTUREASSERT : PPS_CAPTURECLEAR;
    int offset = up->pps_assert ? PPS_OFFSETASSERT : PPS_OFFSETCLEAR;
    const char* name = up->pps_assert ? "Assert" : "Clear";
    oncore_log_f(up, LOG_INFO, "Initializing timing to %s.", name);
    if (!(cap & capture)) {
        oncore_log_f(up, LOG_ERR, "Can't set timing to %s, exiting...", name);
        return 0;
    }
    if (!(cap & offset)) {
        oncore_log_f(up, LOG_NOTICE, "Can't set %s, this will increase jitter.", name);
        offset = 0;
    }
    up->pps_params.mode = (capture | offset | PPS_TSFMT_TSPEC) & cap;
    if (time_pps_setparams(up->pps_handle, &up->pps_params) < 0) {
        oncore_log(up, LOG_ERR, "ONCORE: time_pps_setparams fails %m");
        return 0;
    }
    if (up->hardpps) {
        oncore_log(up, LOG_INFO, "HARDPPS Set.");
        if (time_pps_kcbind(up->pps_handle, PPS_KC_HARDPPS, up->pps_assert ? 0x01 : 0x02,
                            PPS_TSFMT_TSPEC) < 0) {
            oncore_log(up, LOG_ERR, "time_pps_kcbind failed: %m");
            oncore_log(up, LOG_ERR, "HARDPPS failed, abort...");
            return 0;
        }
        pps_enable = 1;
    }
    return 1;
}

void oncore_get_timestamp(oncore_unit* up, long correction) {
    refclock_state* pp = up->clock;
    if (up->survey_state == ONCORE_SS_DONE && up->fix_mode != 1) return no_sample(up);
    if (up->bad_almanac) return no_sample(up);
    if (up->utc_wait_count != 0) {
        --up->utc_wait_count;
        return no_sample(up);
    }
    // The last position/status message named no date: no second to pair.
    if (!up->date_ok) return no_sample(up);

    pps_info_t info{};
    const timespec no_wait{0, 0};
    if (time_pps_fetch(up->pps_handle, PPS_TSFMT_TSPEC, &info, &no_wait) < 0) {
        oncore_log(up, LOG_ERR, "time_pps_fetch failed %m");
        return no_sample(up);
    }
    timespec edge;
    if (up->pps_assert) {
        if (info.assert_sequence == up->pps_sequence) {
            oncore_log(up, LOG_NOTICE, "ONCORE: oncore_get_timestamp, error serial pps");
            return no_sample(up);
        }
        up->pps_sequence = info.assert_sequence;
        edge = info.assert_tu.tspec;
    } else {
        if (info.clear_sequence == up->pps_sequence) {
            oncore_log(up, LOG_ERR, "oncore_get_timestamp, error serial pps");
            return no_sample(up);
        }
        up->pps_sequence = info.clear_sequence;
        edge = info.clear_tu.tspec;
    }
    if (edge.tv_nsec < 0 || edge.tv_nsec > 999999999) {
        oncore_log(up, LOG_ERR, "time_pps_fetch failed: edge out of range");
        return no_sample(up);
    }
    const auto fraction =
        static_cast<uint32_t>(static_cast<double>(edge.tv_nsec) / 1e9 * 4294967296.0);

    // The correction applies to the next edge: the receiver's sawtooth
    // and the configured offset.
    const timespec offset = offset_of(-correction);
    if (up->pps_assert)
        up->pps_params.assert_off_tu.tspec = offset;
    else
        up->pps_params.clear_off_tu.tspec = offset;
    int cap = 0;
    pps_params_t current{};
    if (time_pps_getcap(up->pps_handle, &cap) < 0) {
        oncore_log(up, LOG_ERR, "time_pps_getcap failed: %m");
        return no_sample(up);
    }
    if (time_pps_getparams(up->pps_handle, &current) < 0) {
        oncore_log(up, LOG_ERR, "time_pps_getparams failed: %m");
        return no_sample(up);
    }
    current.mode = (current.mode | up->pps_params.mode) & cap;
    current.assert_off_tu.tspec = offset;
    current.clear_off_tu.tspec = offset;
    if (time_pps_setparams(up->pps_handle, &current) < 0)
        oncore_log(up, LOG_ERR, "ONCORE: Error doing time_pps_setparams");

    pp->last_rec.seconds = static_cast<uint32_t>(edge.tv_sec + JAN_1970);
    pp->last_rec.fraction = fraction;

    char room[STAMP_ROOM], line[STAMP_LINE];
    stamp_line(up, room, edge, fraction);
    std::snprintf(line, sizeof line, "%.159s", room);
    if (!refclock_process(pp)) {
        refclock_report(up->assoc, CEVNT_BADTIME);
        return no_sample(up);
    }
    oncore_log(up, LOG_INFO, line);
    up->poll_countdown = 2;
    if (up->polled) {
        up->polled = 0;
        pp->last_ref = pp->last_rec;
        refclock_receive(up->assoc);
    }
    up->assoc->assoc_flags |= FLAG_PPS;
}

void oncore_msg_BnEnHn(oncore_unit* up, const uint8_t* msg, std::size_t len) {
    if (up->state != ONCORE_RUN) return;
    const std::string_view id(reinterpret_cast<const char*>(msg + 2), 2);
    if (id != traim_id(up->channels)) return; // another count's octets lie elsewhere
    if (up->traim_wait != 0) {
        up->traim_tested = 1;
        up->traim_wait = 0;
        oncore_log(up, LOG_NOTICE, "ONCORE: Detected TRAIM, TRAIM = ON");
        oncore_set_traim(up);
    }
    std::memcpy(up->last_traim, msg, std::min(len, ONCORE_TRAIM_BUF));
    if (up->traim == 0) return;
    if (id == "Hn") {
        if (msg[6] != 0) {
            oncore_log(up, LOG_WARNING, "BAD TRAIM");
            return no_sample(up);
        }
        up->sawtooth = static_cast<int8_t>(msg[14]);
    } else {
        if (msg[21] != 0) return no_sample(up);
        up->sawtooth = static_cast<int8_t>(msg[25]);
    }
    oncore_get_timestamp(up, up->sawtooth + up->pps_offset);
}

void oncore_check_leap_sec(oncore_unit* up) {
    const uint8_t month = up->last_posn[4], mday = up->last_posn[5];
    const bool june_or_december = month == 6 || month == 12;
    if (mday != up->leap_check_day) {
        up->leap_check_day = mday;
        if (up->leap_msg_support < 0) {
            if (june_or_december) oncore_sendmsg(up, oncore_cmd_Bj);
            oncore_sendmsg(up, oncore_cmd_Bl);
            return;
        }
        if (up->leap_msg_support == 0) up->leap_query_count = 1;
        oncore_sendmsg(up, oncore_cmd_Gj);
        return;
    }
    if (up->leap_query_count == 0) return;
    if (up->leap_msg_support == 1) {
        up->leap_query_count = 0;
        return;
    }
    if (up->leap_query_count++ > 5) {
        up->leap_msg_support = -1;
        up->leap_query_count = 0;
        if (june_or_december) oncore_sendmsg(up, oncore_cmd_Bj);
        oncore_sendmsg(up, oncore_cmd_Bl);
    }
}

void oncore_msg_Gj(oncore_unit* up, const uint8_t* msg, std::size_t) {
    up->leap_msg_support = 1;
    const int dt = msg[5] - msg[4];
    const int year = msg[6] << 8 | msg[7];
    oncore_log_f(up, LOG_INFO, "Leap Sec Msg: %d %d %d %d %d %d %d %d %d %d", msg[4], msg[5], year,
                 msg[8], msg[9], msg[10], oncore_s32(msg + 11), msg[15], msg[16], msg[17]);
    if (dt != 0)
        oncore_log_f(up, LOG_NOTICE, "Leap second %s (%d) before %04u-%02u-%02u/%02u:%02u:%02u",
                     dt > 0 ? "inserted" : "removed", dt, static_cast<unsigned>(year), msg[8],
                     msg[9], msg[15], msg[16], msg[17]);
    uint8_t leap = LEAP_NONE;
    const uint8_t* p = up->last_posn;
    if (msg[6] == p[6] && msg[7] == p[7] && msg[8] == p[4] && dt != 0)
        leap = dt < 0 ? LEAP_DEL_SEC : LEAP_ADD_SEC;
    set_pp_leap(up, leap, LOG_INFO);
}

void oncore_msg_Bj(oncore_unit* up, const uint8_t* msg, std::size_t) {
    const uint8_t leap = msg[4] == 1 ? LEAP_ADD_SEC : msg[4] == 2 ? LEAP_DEL_SEC : LEAP_NONE;
    set_pp_leap(up, leap, LOG_NOTICE);
}

void oncore_msg_Bl(oncore_unit* up, const uint8_t* msg, std::size_t) {
    const int subframe = msg[6] & 0x0f, validity = msg[6] >> 4, page = msg[7];
    if (!up->have_leap_data && !up->have_week && subframe == 4 && page == 18 && validity == 10) {
        up->leap_now = msg[32];
        up->week_leap = msg[33];
        up->day_leap = msg[34];
        up->leap_future = msg[35];
        up->have_leap_data = 1;
    }
    if (up->have_leap_data && !up->have_week && subframe == 1 && validity == 10) {
        up->week_now = (msg[14] << 8 | msg[15]) >> 6;
        up->day_now = (((msg[11] << 16 | msg[12] << 8 | msg[13]) >> 7) * 4) / 57600 + 1;
        up->have_week = 1;
    }
    if (!(up->have_leap_data && up->have_week)) return;
    up->have_leap_data = up->have_week = 0;
    oncore_sendmsg(up, oncore_cmd_Bl_off);

    up->week_leap |= up->week_now & 0x300;
    int weeks = up->week_leap - up->week_now;
    if (weeks < 0) weeks += 1024;
    const int days = 7 * weeks + up->day_leap;
    const int ahead = days - up->day_now;
    uint8_t leap = LEAP_NONE;
    if (ahead >= 0 && ahead < 32 && (ahead < 28 || up->last_posn[5] < 20)) {
        const int change = up->leap_future - up->leap_now;
        leap = change == 1 ? LEAP_ADD_SEC : change == -1 ? LEAP_DEL_SEC : LEAP_NONE;
    }
    static constexpr const char* names[] = {"Set peer.leap to LEAP_NOWARNING",
                                            "Set peer.leap to LEAP_ADDSECOND",
                                            "Set peer.leap to LEAP_DELSECOND"};
    up->assoc->leap = leap;
    oncore_log(up, LOG_NOTICE, names[leap]);
    if (up->leap_future != up->leap_now)
        oncore_log_f(up, LOG_NOTICE, "see Leap_Second (%c%d) in %d days",
                     up->leap_future > up->leap_now ? '+' : '-',
                     std::abs(up->leap_future - up->leap_now), ahead);
}
