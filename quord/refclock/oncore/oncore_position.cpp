// The Oncore receiver's position: the site survey, the height difference,
// the position log, the periodic 2D/3D samples and the answers that carry a
// position or the receiver's date.
#include <syslog.h>

#include <cmath>
#include <cstdlib>

#include "quor/ntp_calendar.h"
#include "refclock/oncore/oncore.h"
#include "refclock/refclock_driver.h"

namespace {

// Finishes a site survey and handles positions reported by the receiver. oncore_ss waits for the
// receiver's own survey or averages good fixes itself, as survey_state says, and passes an
// averaged result to oncore_set_posn. The survey, oncore_compute_dH and the As and Ga answers
// decode big-endian fields, the first two from the saved last_posn and the answers from their own
// message. lat_mas, lon_mas and height_cm hold the current position for all of them, in
// milliarcseconds and centimetres, and a later answer overwrites them.
void survey_done(oncore_unit* up) {
    oncore_log(up, LOG_NOTICE, "SSstate = ONCORE_SS_DONE");
    up->survey_state = ONCORE_SS_DONE;
}

// The position of a message (latitude, longitude, height at octet at).
void take_posn(oncore_unit* up, const uint8_t* msg, std::size_t at) {
    // A double holds every 32-bit integer exactly, so nothing is lost here, and the same fields
    // can hold the fractions of a survey average.
    up->lat_mas = oncore_s32(msg + at);
    up->lon_mas = oncore_s32(msg + at + 4);
    up->height_cm = oncore_s32(msg + at + 8);
}

// An angle in whole milliarcseconds: its hemisphere letter and magnitude.
struct angle {
    char hemi;
    long long mas;
    angle(double v, char minus, char plus) {
        // Infinity and NaN become 0 because casting them to an integer is undefined. The fraction
        // is cut before the sign is tested, so -0.4 mas counts as 0 and gets the plus letter.
        const auto whole = static_cast<long long>(std::isfinite(v) ? v : 0.0);
        hemi = whole < 0 ? minus : plus;
        mas = whole < 0 ? -whole : whole;
    }
    double deg() const { return static_cast<double>(mas) / 3600000.0; }
    int whole_deg() const { return static_cast<int>(mas / 3600000); }
};

} // namespace

void oncore_ss(oncore_unit* up) {
    if (up->survey_state == ONCORE_SS_HW) {
        // The survey is over when the status bit is clear; its place depends on the message layout
        // for the channel count. With any count but 8 or 12 done stays false and the state remains
        // ONCORE_SS_HW.
        bool done = false;
        if (up->channels == 8)
            done = (up->last_posn[37] & 0x20) == 0;
        else if (up->channels == 12)
            done = (up->last_posn[130] & 0x10) == 0;
        if (!done) return;
        oncore_log(up, LOG_INFO, "Now in 0D mode");
        oncore_sendmsg(up, up->channels == 12 ? oncore_cmd_Gax : oncore_cmd_Asx);
        survey_done(up);
        return;
    }
    if (up->survey_state != ONCORE_SS_SW) return;
    // Bad fixes and those without fix_mode 3 are neither added nor counted, so they lengthen the
    // survey but do not shift the average.
    if (up->bad_fix || up->fix_mode != 3) return;
    up->survey_sum[0] += oncore_s32(up->last_posn + 15);
    up->survey_sum[1] += oncore_s32(up->last_posn + 19);
    up->survey_sum[2] += oncore_s32(up->last_posn + 23);
    if (static_cast<std::size_t>(++up->survey_count) < ONCORE_SURVEY_SAMPLES) return;
    // A double, so the divisions keep the fraction.
    constexpr double n = ONCORE_SURVEY_SAMPLES;
    up->lat_mas = up->survey_sum[0] / n;
    up->lon_mas = up->survey_sum[1] / n;
    up->height_cm = up->survey_sum[2] / n;
    oncore_log_f(up, LOG_NOTICE, "Surveyed posn: lat %.3f (mas) long %.3f (mas) ht %.3f (cm)",
                 up->lat_mas, up->lon_mas, up->height_cm);
    oncore_log_f(up, LOG_NOTICE, "Surveyed posn: lat %.7f (deg) long %.7f (deg) ht %.2f (m)",
                 up->lat_mas / 3600000.0, up->lon_mas / 3600000.0, up->height_cm / 100.0);
    // Must follow the three assignments above, since oncore_set_posn sends the position from those
    // fields.
    oncore_set_posn(up);
    oncore_log(up, LOG_INFO, "Now in 0D mode");
    survey_done(up);
}

void oncore_compute_dH(oncore_unit* up) {
    // Set even when the fields turn out to be zero, so the flag tells that the step ran, not that
    // a difference was found.
    up->dh_done = 1;
    const std::size_t at = up->channels == 12 ? 39 : 23;
    const int32_t gps = oncore_s32(up->last_posn + at), msl = oncore_s32(up->last_posn + at + 4);
    // Converted to double before subtracting, so two extreme 32-bit values cannot overflow.
    // Heights of 12345 and 9000 cm give 33.45 m.
    up->height_dh = (static_cast<double>(gps) - msl) / 100.0;
    if (msl != 0) oncore_log_f(up, LOG_INFO, "dH = (GPS - MSL) = %.2fm", up->height_dh);
}

void oncore_print_posn(oncore_unit* up) {
    const angle lat(up->lat_mas, 'S', 'N'), lon(up->lon_mas, 'W', 'E');
    const double m = up->height_cm / 100.0, ft = m / 0.3048;
    oncore_log(up, LOG_INFO, "Posn:");
    oncore_log_f(up, LOG_INFO,
                 "Lat = %c %11.7fdeg,    Long = %c %11.7fdeg,    Alt = %5.2fm (%5.2fft) GPS",
                 lat.hemi, lat.deg(), lon.hemi, lon.deg(), m, ft);
    oncore_log_f(up, LOG_INFO,
                 "Lat = %c %3ddeg %7.4fm,   Long = %c %3ddeg %8.5fm,  Alt = %7.2fm (%7.2fft) GPS",
                 lat.hemi, lat.whole_deg(), static_cast<double>(lat.mas % 3600000) / 60000.0,
                 lon.hemi, lon.whole_deg(), static_cast<double>(lon.mas % 3600000) / 60000.0, m,
                 ft);
    // Splits the whole milliarcseconds: 153036000 is 42 degrees with 1836000 left, which is 30
    // minutes, and 153036000 % 60000 = 36000 gives 36.00 seconds.
    oncore_log_f(up, LOG_INFO,
                 "Lat = %c %3ddeg %2dm %5.2fs, Long = %c %3ddeg %2dm %5.2fs, Alt = %7.2fm "
                 "(%7.2fft) GPS",
                 lat.hemi, lat.whole_deg(), static_cast<int>(lat.mas % 3600000 / 60000),
                 static_cast<double>(lat.mas % 60000) / 1000.0, lon.hemi, lon.whole_deg(),
                 static_cast<int>(lon.mas % 3600000 / 60000),
                 static_cast<double>(lon.mas % 60000) / 1000.0, m, ft);
}

void oncore_shmem_get_3D(oncore_unit* up) {
    const refclock_state* pp = up->clock;
    // Without a clock state the second counts as 0, which never starts a sample.
    const int second = pp != nullptr ? pp->second : 0;
    // True at seconds 3, 18, 33 and 48. The commands sent then are undone on a following call, for
    // which status_reset is the reminder.
    if (second % 15 == 3) {
        up->status_reset = 1;
        if (up->seen_posn_hold) {
            oncore_sendmsg(up, oncore_cmd_At0);
            if (up->status_posn_mode == 2) oncore_sendmsg(up, oncore_cmd_Av1);
        } else {
            oncore_sendmsg(up, oncore_cmd_Av0);
        }
    } else if (up->status_reset || up->fix_mode != 1) {
        up->status_reset = 0;
        if (up->seen_posn_hold) {
            if (up->fix_mode == 2) oncore_sendmsg(up, oncore_cmd_Av0);
            oncore_sendmsg(up, oncore_cmd_At1);
        } else {
            oncore_sendmsg(up, oncore_cmd_Av1);
        }
    }
}

void oncore_msg_As(oncore_unit* up, const uint8_t* msg, std::size_t) {
    take_posn(up, msg, 4);
    oncore_print_posn(up);
}

void oncore_msg_Ga(oncore_unit* up, const uint8_t* msg, std::size_t) {
    // Read separately for the log line, which shows signed degrees; oncore_print_posn shows a
    // hemisphere letter instead.
    const int32_t lat = oncore_s32(msg + 4), lon = oncore_s32(msg + 8), ht = oncore_s32(msg + 12);
    oncore_log_f(up, LOG_NOTICE, "Ga Posn Lat = %.7f, Lon = %.7f, Ht  = %.2f", lat / 3600000.0,
                 lon / 3600000.0, ht / 100.0);
    take_posn(up, msg, 4);
    oncore_print_posn(up);
}

void oncore_msg_Gb(oncore_unit* up, const uint8_t* msg, std::size_t) {
    // The month indexes the names only when it is one.
    const int mon = msg[4];
    const char* name = mon >= 1 && mon <= 12 ? months[mon - 1] : "???";
    // The year is two octets, high one first: 0x07 and 0xe8 give 7 * 256 + 232 = 2024. Octet 11
    // holds only the sign of the GMT offset, with 0 for plus.
    oncore_log_f(up, LOG_NOTICE,
                 "Date/Time set to: %d%s%d %2d:%02d:%02d GMT (GMT offset is %s%02d:%02d)", msg[5],
                 name, msg[6] << 8 | msg[7], msg[8], msg[9], msg[10], msg[11] == 0 ? "+" : "-",
                 msg[12], msg[13]);
}
