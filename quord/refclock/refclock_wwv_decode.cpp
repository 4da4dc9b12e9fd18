// The second processing and time-code decoding of the WWV/WWVH driver. Once
// the minute is synchronized every sample passes through wwv_epoch, which
// latches the 100 Hz subcarrier's matched filter at 15, 200 and 500 ms and
// forms one data bit at the end of each second; the second-of-minute
// program then accumulates the bits into likelihoods, decides the BCD digits
// and the miscellaneous bits, advances the digits from minute to minute and
// at the end of the minute hands the decoded time to the sample filter.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "ntp_peer.h"
#include "quor/globals.h"
#include "quor/msyslog.h"
#include "quor/ntp_calendar.h"
#include "refclock/refclock_driver.h"
#include "refclock/refclock_filter.h"
#include "refclock/refclock_wwv.h"

namespace {

// From the minute's on-time to the sample that ends the data second: the
// receiver's and the filters' delays, seconds.
constexpr double DECODE_DELAY = (0.91 + 4.7 - 0.45) / 1000;
constexpr double DISPERSION_STEP = 0.000005; // seconds a second without a sample
constexpr int ERROR_SECONDS = 40;            // data errors a minute before alarm
constexpr double MISC_THRESHOLD = 1000;      // likelihood of a miscellaneous bit
constexpr double MIN_DIGIT_SNR = 3;          // dB between the best digit and the next
constexpr int MAX_AGREEMENT = 3;
constexpr int CLOCK_TIMEOUT = 2880; // minutes without a good minute once synchronized
constexpr int DIGIT_TIMEOUT = 40;   // minutes with digits agreed but no clock
constexpr int SEARCH_TIMEOUT = 15;  // minutes without a digit agreed
constexpr int LATCH_15MS = 120;     // samples into the second
constexpr int LATCH_200MS = 1600;
constexpr int LATCH_500MS = 4000;
// At the 8 samples a millisecond these counts imply, 6400 is 800 ms: after the last latch at 4000
// and still short of a full second of 8000.
constexpr int EPOCH_MOVE = 6400; // 800 ms: where the end of the second may move
constexpr int YEAR_BASE = 2000;

wwv_decoder* unit_of(peer* p) {
    return static_cast<wwv_decoder*>(p->procptr->driver_unit);
}

// A digit's patterns: for value k weight j is +c when bit j of k is set,
// else -c; an all-zero row ends each table.
struct bcd_pattern {
    double w[4];
};
// Each weight is 1/Bits in size, so a perfect match returns the mean bit strength. With four bits,
// k = 5 gives +0.25, -0.25, +0.25, -0.25; bits of +800, -800, +800, -800 then correlate to 800,
// and one wrong bit halves that to 400. Weights past Bits stay zero and take no part.
template <int Values, int Bits> constexpr auto make_patterns() {
    std::array<bcd_pattern, Values + 1> t{};
    constexpr double c = 1.0 / Bits;
    for (int k = 0; k < Values; ++k)
        for (int j = 0; j < Bits; ++j)
            t[static_cast<std::size_t>(k)].w[j] = (k >> j) & 1 ? c : -c;
    return t;
}
constexpr auto bcd9 = make_patterns<10, 4>(); // 0 to 9
constexpr auto bcd6 = make_patterns<7, 3>();  // minute tens: seven patterns
constexpr auto bcd3 = make_patterns<4, 2>();  // day hundreds
constexpr auto bcd2 = make_patterns<3, 2>();  // hour tens

constexpr wwv_progx_row row(wwv_action a, int arg = 0) {
    return {a, arg};
}
using A = wwv_action;
// The row index is up->second, so the order of rows is the broadcast's own order. The four bits of
// a digit share one bcd array and must be decided before the next digit's rows overwrite them. Row
// 59 ends an ordinary minute; row 60 is reached only when the leap flag holds row 59 back.
constexpr wwv_progx_row progx[WWV_PROGX_ROWS] = {
    row(A::latch_pulses),                    // 0
    row(A::statistics),                      // 1
    row(A::misc_bit, WWV_MISC_DST2),         // 2
    row(A::misc_bit, WWV_MISC_LEAP_WARNING), // 3
    row(A::gated_bit, 0),                    // 4 year units
    row(A::gated_bit, 1),                    // 5
    row(A::gated_bit, 2),                    // 6
    row(A::gated_bit, 3),                    // 7
    row(A::decide10, WWV_YEAR_UNITS),        // 8
    row(A::nothing),                         // 9 marker
    row(A::bit, 0),                          // 10 minute units
    row(A::bit, 1),                          // 11
    row(A::bit, 2),                          // 12
    row(A::bit, 3),                          // 13
    row(A::decide10, WWV_MINUTE_UNITS),      // 14
    row(A::gated_bit, 0),                    // 15 minute tens
    row(A::gated_bit, 1),                    // 16
    row(A::gated_bit, 2),                    // 17
    row(A::zero_bit, 3),                     // 18
    row(A::decide7, WWV_MINUTE_TENS),        // 19
    row(A::gated_bit, 0),                    // 20 hour units
    row(A::gated_bit, 1),                    // 21
    row(A::gated_bit, 2),                    // 22
    row(A::gated_bit, 3),                    // 23
    row(A::decide10, WWV_HOUR_UNITS),        // 24
    row(A::gated_bit, 0),                    // 25 hour tens
    row(A::gated_bit, 1),                    // 26
    row(A::zero_bit, 2),                     // 27
    row(A::zero_bit, 3),                     // 28
    row(A::decide3, WWV_HOUR_TENS),          // 29
    row(A::gated_bit, 0),                    // 30 day units
    row(A::gated_bit, 1),                    // 31
    row(A::gated_bit, 2),                    // 32
    row(A::gated_bit, 3),                    // 33
    row(A::decide10, WWV_DAY_UNITS),         // 34
    row(A::gated_bit, 0),                    // 35 day tens
    row(A::gated_bit, 1),                    // 36
    row(A::gated_bit, 2),                    // 37
    row(A::gated_bit, 3),                    // 38
    row(A::decide10, WWV_DAY_TENS),          // 39
    row(A::gated_bit, 0),                    // 40 day hundreds
    row(A::gated_bit, 1),                    // 41
    row(A::zero_bit, 2),                     // 42
    row(A::zero_bit, 3),                     // 43
    row(A::decide4, WWV_DAY_HUNDREDS),       // 44
    row(A::nothing),                         // 45
    row(A::nothing),                         // 46
    row(A::nothing),                         // 47
    row(A::nothing),                         // 48
    row(A::nothing),                         // 49 marker
    row(A::misc_bit, WWV_MISC_DUT_PLUS),     // 50
    row(A::gated_bit, 0),                    // 51 year tens
    row(A::gated_bit, 1),                    // 52
    row(A::gated_bit, 2),                    // 53
    row(A::gated_bit, 3),                    // 54
    row(A::decide10_misc, WWV_MISC_DST1),    // 55 year tens decided, then a bit
    row(A::misc_bit, WWV_MISC_DUT1),         // 56
    row(A::misc_bit, WWV_MISC_DUT2),         // 57
    row(A::misc_probe, WWV_MISC_DUT4),       // 58
    row(A::minute_end_unless_leap),          // 59
    row(A::minute_end),                      // 60
};

bool leap_year(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The clamp keeps radix - 1 a valid index into the likelihoods and gives the loops in carry and
// carry_to an end, whatever the stored radix holds.
int radix_of(const digit_state& d) {
    return std::clamp(d.radix, 1, 10);
}

// ---- the decoded time ----

struct decoded_time {
    int year, day, hour, minute;
};

// Digits are only joined here, not checked. In the middle of wwv_tsec the hour may read 24, which
// is how that function sees midnight. Two year digits on the base cover 2000 to 2099.
decoded_time decoded(const wwv_decoder* up) {
    const digit_state* d = up->digits;
    return {d[WWV_YEAR_UNITS].digit + 10 * d[WWV_YEAR_TENS].digit + YEAR_BASE,
            d[WWV_DAY_UNITS].digit + 10 * d[WWV_DAY_TENS].digit + 100 * d[WWV_DAY_HUNDREDS].digit,
            d[WWV_HOUR_UNITS].digit + 10 * d[WWV_HOUR_TENS].digit,
            d[WWV_MINUTE_UNITS].digit + 10 * d[WWV_MINUTE_TENS].digit};
}

// ---- the text ----

int timecode(const wwv_decoder* up, char* out, std::size_t size) {
    const decoded_time t = decoded(up);
    // The low three bits are the size of the correction and WWV_MISC_DUT_PLUS is its sign: a value
    // of 3 without the plus bit prints as -3.
    const int dut = up->misc_bits & 7;
    const sync_channel* sp = up->station;
    const int chan = std::clamp(up->data_channel, 0, WWV_NCHAN - 1);
    char refid[WWV_REFID_LEN + 1] = "?";
    // The precision stops the copy after WWV_REFID_LEN - 1 characters, so it reads no further even
    // when the identifier has no terminator there.
    if (sp != nullptr) std::snprintf(refid, sizeof refid, "%.*s", WWV_REFID_LEN - 1, sp->refid);
    const int n = std::snprintf(
        out, size, "%c%1X %4d %03d %02d:%02d:%02d %c%c %+d %d %d %s %.0f %d %.1f %d",
        (up->status & WWV_CLOCK_SYNC) ? ' ' : '?', up->alarm & 0xF, t.year, t.day, t.hour, t.minute,
        0, (up->misc_bits & WWV_MISC_LEAP_WARNING) ? 'L' : ' ', "SIOD"[(up->misc_bits >> 4) & 3],
        (up->misc_bits & WWV_MISC_DUT_PLUS) ? dut : -dut, up->watch, up->channels[chan].gain, refid,
        sp != nullptr ? sp->metric : 0.0, up->error_count, up->vfo_freq / WWV_SECOND * 1e6,
        up->avg_interval);
    // snprintf returns the length the whole text would have needed, or a negative number on
    // failure; the clamp turns both into a length that lies within the buffer.
    return std::clamp(n, 0, static_cast<int>(size) - 1);
}

void stats_line(peer* p, const char* text) {
    refclock_clockstats(p, text);
    if (debug > 0) mprintf("%s\n", text);
}

// ---- the digits ----

// The next value of a digit; its likelihoods turn with it.
int carry(digit_state* dp) {
    // The likelihoods move up one place with the digit, the last going round to the first.
    // Evidence gathered for 4 in this minute therefore supports 5 in the next, and the averages
    // can build up over many minutes although the digit itself keeps changing.
    const int radix = radix_of(*dp);
    if (++dp->digit >= radix) dp->digit = 0;
    const double last = dp->likelihood[radix - 1];
    for (int i = radix - 1; i > 0; --i)
        dp->likelihood[i] = dp->likelihood[i - 1];
    dp->likelihood[0] = last;
    return dp->digit;
}

// Advances a digit until it reads `value`, at most once round.
void carry_to(digit_state* dp, int value) {
    // The carry comes before the test, so a digit already at the value goes a full turn and ends
    // where it began, its likelihoods back in place too. The bound also ends the loop for a value
    // the radix cannot reach.
    for (int i = 0; i < radix_of(*dp) && carry(dp) != value; ++i) {
    }
}

template <std::size_t N>
void wwv_corr4(peer* p, digit_state* vp, const std::array<bcd_pattern, N>& table) {
    wwv_decoder* up = unit_of(p);
    const double* bcd = up->decode.bcd;
    double topmax = -6000;
    double nxtmax = -6000;
    int candidate = 0;
    // The loop leaves out the all-zero last row, which would otherwise compete as a candidate, and
    // never passes the end of the likelihood array.
    for (std::size_t k = 0; k + 1 < N && k < std::size(vp->likelihood); ++k) {
        const bcd_pattern& w = table[k];
        const double a = bcd[0] * w.w[0] + bcd[1] * w.w[1] + bcd[2] * w.w[2] + bcd[3] * w.w[3];
        double& l = vp->likelihood[k];
        // An average over about sixteen minutes: from 0, a steady correlation of 1600 gives 100
        // after the first minute and 193.75 after the second. One bad minute moves it by only a
        // sixteenth of the difference.
        l += (a - l) / 16;
        // The displaced best becomes the runner-up, which the ratio below needs. The comparison is
        // strict, so a tie keeps the lower digit.
        if (l > topmax) {
            nxtmax = topmax;
            topmax = l;
            candidate = static_cast<int>(k);
        } else if (l > nxtmax) {
            nxtmax = l;
        }
    }
    vp->prob = topmax;
    vp->snr = wwv_snr(topmax, nxtmax);
    // A weak or close decision leaves the digit and its count alone. The flag makes wwv_epoch
    // count this second as a data error.
    if (vp->prob < WWV_MIN_DATA || vp->snr < MIN_DIGIT_SNR) {
        up->status |= WWV_DATA_AMBIGUOUS;
    } else if (vp->digit != candidate) {
        // A new value must first wear the old one's agreement down.
        up->alarm |= WWV_ALARM_CHANGED;
        // From a full count of 3, a rival must win three decisions before it replaces the digit,
        // and then needs three more to be agreed itself. At a count of 0 it takes over at once.
        if (vp->count > 0) --vp->count;
        if (vp->count == 0) vp->digit = candidate;
    } else {
        if (vp->count < MAX_AGREEMENT) ++vp->count;
        // Agreement counts toward digit_count, which wwv_clock compares with WWV_DIGITS. The first
        // digit to agree also sets the status flag that opens the gated bits to the other digits.
        if (vp->count == MAX_AGREEMENT) {
            up->status |= WWV_DIGIT_AGREED;
            ++up->digit_count;
        }
    }
    if ((p->procptr->fudge_flags & CLK_FLAG4) && !(up->status & WWV_CLOCK_SYNC)) {
        char text[160];
        // wwv_rsec has already moved up->second on, so one is taken off to print the second being
        // decided.
        std::snprintf(text, sizeof text, "wwv4 %2d %04x %3d %4d %5.0f %2d %d %d %d %5.0f %5.1f",
                      up->second - 1, up->status, up->gain, up->second_epoch, up->epoch_max,
                      vp->radix, vp->digit, candidate, vp->count, vp->prob, vp->snr);
        stats_line(p, text);
    }
}

// The digits one minute on.
void wwv_tsec(wwv_decoder* up) {
    digit_state* d = up->digits;
    // The minute units advance even before agreement, because their likelihoods have to follow the
    // broadcast from minute to minute for any agreement to form.
    const int units = carry(&d[WWV_MINUTE_UNITS]);
    // Until a digit is believed the others carry nothing.
    if (!(up->status & WWV_DIGIT_AGREED)) return;
    // Each carry runs only if the one before it wrapped to 0, so the order of the tests is the
    // carry chain itself. 23:59 becomes 24:00 here, and the day change below corrects it.
    if (units == 0 && carry(&d[WWV_MINUTE_TENS]) == 0 && carry(&d[WWV_HOUR_UNITS]) == 0)
        carry(&d[WWV_HOUR_TENS]);
    const decoded_time t = decoded(up);
    const int minute_of_day = t.minute + 60 * t.hour;
    const int year_days = leap_year(t.year) ? 366 : 365;
    // July to December have 184 days, so this gives day 181 in a common year and 182 in a leap
    // year.
    const int june30 = year_days - 184;
    // The digits already name the minute about to start, so 1439 means 23:59 is beginning. The
    // flag then makes that minute run through row 60, giving it 61 seconds.
    if ((up->misc_bits & WWV_MISC_LEAP_WARNING) && (up->status & WWV_CLOCK_SYNC) &&
        (t.day == june30 || t.day == year_days) && minute_of_day == 1439)
        up->status |= WWV_LEAP_MINUTE;
    if (minute_of_day != 1440) return;
    // The hour is turned to zero by carries rather than assigned, so that its likelihoods turn as
    // well: units go from 4 to 0 in six steps of a radix of ten.
    carry_to(&d[WWV_HOUR_UNITS], 0);
    carry_to(&d[WWV_HOUR_TENS], 0);
    if (carry(&d[WWV_DAY_UNITS]) == 0 && carry(&d[WWV_DAY_TENS]) == 0) carry(&d[WWV_DAY_HUNDREDS]);
    // t was read before the day was carried, so t.day + 1 is the new day. After day 365, a common
    // year goes on to the new-year steps, while a leap year stops here with day 366.
    if (t.day + 1 <= year_days) return;
    carry_to(&d[WWV_DAY_UNITS], 1);
    carry_to(&d[WWV_DAY_TENS], 0);
    carry_to(&d[WWV_DAY_HUNDREDS], 0);
    if (carry(&d[WWV_YEAR_UNITS]) == 0) carry(&d[WWV_YEAR_TENS]);
}

// ---- the second-of-minute program ----

void misc_bit(wwv_decoder* up, int bit, double likelihood) {
    // Between the two thresholds the bit keeps its last value, so noise around zero cannot flip
    // it. A change raises an alarm, which keeps wwv_clock from declaring synchronization in that
    // minute.
    if (likelihood > MISC_THRESHOLD) {
        if (!(up->misc_bits & bit)) up->alarm |= WWV_ALARM_CHANGED;
        up->misc_bits |= bit;
    } else if (likelihood < -MISC_THRESHOLD) {
        if (up->misc_bits & bit) up->alarm |= WWV_ALARM_CHANGED;
        up->misc_bits &= ~bit;
    } else {
        up->status |= WWV_DATA_AMBIGUOUS;
    }
}

void station_statistics(wwv_decoder* up, sync_channel* sp) {
    sp->sync_snr = wwv_snr(sp->sync_max, sp->amplitude);
    sp->reach = static_cast<int>((static_cast<unsigned>(sp->reach) << 1) & 0xFFFFU);
    // The shift has just moved the result of six minutes ago into bit 6, outside the window.
    // Taking it off the count here and adding the new one below keeps count at the good minutes
    // among the last six.
    if (sp->reach & 0x40) sp->count = std::max(sp->count - 1, 0);
    // wwv_epoch clears the data flags before every second, so they speak here for the current
    // second and not for the whole minute.
    if (sp->sync_max >= WWV_MIN_SYNC && sp->sync_snr >= WWV_MIN_MINUTE_SNR &&
        !(up->status & (WWV_DATA_WEAK | WWV_DATA_AMBIGUOUS))) {
        sp->reach |= 1;
        sp->count = std::min(sp->count + 1, 6);
    }
    sp->metric = wwv_metric(sp);
}

// Second 1: the stations' statistics, then a time-out's new game or the
// channel search.
void minute_statistics(peer* p, wwv_decoder* up) {
    wwv_channel& ch = up->channels[std::clamp(up->active_channel, 0, WWV_NCHAN - 1)];
    station_statistics(up, &ch.wwv);
    station_statistics(up, &ch.wwvh);
    if (p->procptr->fudge_flags & CLK_FLAG4) {
        char text[256];
        std::snprintf(text, sizeof text,
                      "wwv5 %04x %3d %4d %.0f/%.1f %.0f/%.1f %s %04x %.0f %.0f/%.1f %s %04x "
                      "%.0f %.0f/%.1f",
                      up->status, up->gain, up->second_epoch, up->epoch_max, up->epoch_snr,
                      up->data_signal, up->data_snr, ch.wwv.refid, ch.wwv.reach & 0xFFFF,
                      ch.wwv.metric, ch.wwv.sync_max, ch.wwv.sync_snr, ch.wwvh.refid,
                      ch.wwvh.reach & 0xFFFF, ch.wwvh.metric, ch.wwvh.sync_max, ch.wwvh.sync_snr);
        stats_line(p, text);
    }
    // These start over at second 1 and not at the minute's end, since wwv_clock reads the digit
    // count and the alarm there and prints the alarm and error count in the time code.
    up->error_count = 0;
    up->digit_count = 0;
    up->alarm = 0;
    // The further the decoding has come, the longer it may go without a good minute: 15 minutes
    // without an agreed digit, 40 with one, and 2880, or two days, once synchronized. wwv_clock
    // sets watch back to 0 when it accepts a time.
    bool timed_out;
    if (up->status & WWV_CLOCK_SYNC)
        timed_out = up->watch > CLOCK_TIMEOUT;
    else if (up->status & WWV_DIGIT_AGREED)
        timed_out = up->watch > DIGIT_TIMEOUT;
    else
        timed_out = up->watch > SEARCH_TIMEOUT;
    if (timed_out)
        wwv_newgame(p);
    else
        wwv_newchan(p);
}

// Second 58: the radio listens on the next channel for the coming minute
// pulse; the channel search at second 1 brings it back.
void probe(wwv_decoder* up, peer* p) {
    up->status &= ~(WWV_SEL_WWV | WWV_SEL_WWVH);
    if (up->radio_fd > 0) {
        // The clamp bounds a stray channel before the step, and the remainder takes the last
        // channel back to the first. Without a radio to tune, the other branch only stores the
        // present gain.
        up->probe_channel = (std::clamp(up->probe_channel, 0, WWV_NCHAN - 1) + 1) % WWV_NCHAN;
        wwv_qsy(p, up->probe_channel);
    } else {
        up->channels[std::clamp(up->active_channel, 0, WWV_NCHAN - 1)].gain = up->gain;
    }
}

// The order matters. The old leap flag goes first because wwv_tsec may set it for the coming
// minute, and the digits advance before wwv_clock so that it reports the minute now starting, at
// second 0. Clearing up->second replaces the increment wwv_rsec has already made.
void minute_end(peer* p, wwv_decoder* up) {
    up->status &= ~WWV_LEAP_MINUTE;
    wwv_tsec(up);
    up->second = 0;
    wwv_clock(p);
}

} // namespace

// ---- once a sample ----

void wwv_epoch(peer* p) {
    wwv_decoder* up = unit_of(p);
    wwv_decode_state& ds = up->decode;
    wwv_channel& ch = up->channels[std::clamp(up->active_channel, 0, WWV_NCHAN - 1)];
    // The peaks gather over one second and are cleared at its end, so at row 0 they hold the
    // largest amplitude of the second just finished.
    ch.wwv.peak_energy = std::max(ch.wwv.peak_energy, ch.wwv.amplitude);
    ch.wwvh.peak_energy = std::max(ch.wwvh.peak_energy, ch.wwvh.amplitude);
    switch (up->second_phase) {
    // The end is compared with the minute phase on every sample. Moving it close to the comparison
    // could end one second twice or miss it altogether.
    case EPOCH_MOVE:
        up->data_epoch = up->second_epoch; // the second's end moves only here
        break;
    case LATCH_15MS:
        // All three latches get the same value, so a second cut short before the later ones yields
        // 2v - v - v = 0, a bit that favours neither side.
        ds.val_15ms = ds.val_200ms = ds.val_500ms = up->data_i;
        break;
    case LATCH_200MS:
        ds.val_200ms = up->data_i;
        ds.max_energy = std::hypot(up->data_i, up->data_q);
        // The divisor is held to at least 1. The index then moves one cell toward the error's
        // sign; adding WWV_SINE_CELLS - 1 before the remainder is a step back that wraps from cell
        // 0 to the last.
        up->data_phase_error = up->data_q / std::max(up->avg_interval, 1);
        up->data_phase_index = (std::clamp(up->data_phase_index, 0, WWV_SINE_CELLS - 1) +
                                (up->data_phase_error >= 0 ? 1 : WWV_SINE_CELLS - 1)) %
                               WWV_SINE_CELLS;
        break;
    case LATCH_500MS:
        ds.val_500ms = up->data_i;
        break;
    default:
        break;
    }
    // Bounded: an end of the second that never comes (data_epoch outside the
    // second) must not run the count over.
    up->second_phase = std::min(up->second_phase + 1, 2 * WWV_SECOND);
    if (up->minute_phase % WWV_SECOND != up->data_epoch) return;

    // The flags are cleared before the tests and before wwv_rsec, which may set the ambiguous one,
    // so that afterwards they describe this second alone.
    up->status &= ~(WWV_DATA_WEAK | WWV_DATA_AMBIGUOUS);
    // The energy left at the end of the second serves as the noise against which the 200 ms energy
    // is measured.
    const double min_energy = std::hypot(up->data_i, up->data_q);
    up->data_signal = ds.max_energy;
    up->data_snr = wwv_snr(ds.max_energy, min_energy);
    // A weak second still calls wwv_rsec, because the program must advance with the clock. Its bit
    // of 0 lets the averages decay without favouring a one or a zero.
    if (ds.max_energy < WWV_MIN_DATA || up->data_snr < WWV_MIN_DATA_SNR) {
        up->status |= WWV_DATA_WEAK;
        wwv_rsec(p, 0);
    } else {
        // Positive means one, negative zero. Latches of 100, 600 and 1500 give 3000 - 700 = 2300,
        // a subcarrier still present after 200 ms; 100, 600 and 100 give 200 - 700 = -500.
        wwv_rsec(p, 2 * ds.val_500ms - ds.val_15ms - ds.val_200ms);
    }
    // This waits until wwv_rsec has returned, since deciding a digit or a miscellaneous bit can
    // also set a flag. A second with both flags counts once, and the 41st error raises the alarm.
    if (up->status & (WWV_DATA_WEAK | WWV_DATA_AMBIGUOUS)) ++up->error_count;
    if (up->error_count > ERROR_SECONDS) up->alarm |= WWV_ALARM_ERRORS;
    wwv_gain(p);
    // The channel is looked up again because the search run from wwv_rsec at second 1 may have
    // changed the active one.
    wwv_channel& now = up->channels[std::clamp(up->active_channel, 0, WWV_NCHAN - 1)];
    now.wwv.peak_energy = 0;
    now.wwvh.peak_energy = 0;
    up->second_phase = 0;
}

// ---- once a second ----

void wwv_rsec(peer* p, double bit) {
    wwv_decoder* up = unit_of(p);
    wwv_decode_state& ds = up->decode;
    const int n = up->second;
    // The bit of such a call is dropped and the program starts again at row 0 with the next
    // second.
    if (n < 0 || n >= WWV_PROGX_ROWS) {
        up->second = 0; // never a row outside the program
        return;
    }
    up->second = n + 1;
    double& likelihood = ds.sec_likelihood[n];
    // Each second of the minute has its own average across minutes. A steady bit of 2000 from 0
    // gives 125 the first time and passes the miscellaneous threshold of 1000 after eleven
    // minutes.
    likelihood += (bit - likelihood) / 16;
    const wwv_progx_row& r = progx[n];
    wwv_channel& ch = up->channels[std::clamp(up->active_channel, 0, WWV_NCHAN - 1)];
    const auto bcd = [&](int j) -> double& { return ds.bcd[std::clamp(j, 0, 3)]; };
    const auto digit = [&](int d) { return &up->digits[std::clamp(d, 0, WWV_DIGITS - 1)]; };
    switch (r.action) {
    case wwv_action::nothing:
        break;
    case wwv_action::latch_pulses:
        // The copy has to be made in this row, as wwv_epoch clears the peaks as soon as wwv_rsec
        // returns.
        ch.wwv.sync_max = ch.wwv.peak_energy;
        ch.wwvh.sync_max = ch.wwvh.peak_energy;
        break;
    case wwv_action::statistics:
        minute_statistics(p, up);
        break;
    case wwv_action::bit:
        bcd(r.arg) = bit;
        break;
    case wwv_action::gated_bit:
        // Until some digit is agreed, these positions receive 0, so only the minute units, which
        // use the ungated action, gather evidence at first.
        bcd(r.arg) = (up->status & WWV_DIGIT_AGREED) ? bit : 0;
        break;
    case wwv_action::zero_bit:
        bcd(r.arg) = 0;
        break;
    case wwv_action::decide10:
        wwv_corr4(p, digit(r.arg), bcd9);
        break;
    case wwv_action::decide7:
        wwv_corr4(p, digit(r.arg), bcd6);
        break;
    case wwv_action::decide4:
        wwv_corr4(p, digit(r.arg), bcd3);
        break;
    case wwv_action::decide3:
        wwv_corr4(p, digit(r.arg), bcd2);
        break;
    case wwv_action::misc_bit:
        misc_bit(up, r.arg, likelihood);
        break;
    case wwv_action::decide10_misc:
        // The row's argument names the miscellaneous bit, so the digit is given here directly. The
        // digit uses the four bits stored before this second, the miscellaneous bit this second's
        // own average.
        wwv_corr4(p, digit(WWV_YEAR_TENS), bcd9);
        misc_bit(up, r.arg, likelihood);
        break;
    case wwv_action::misc_probe:
        misc_bit(up, r.arg, likelihood);
        probe(up, p);
        break;
    case wwv_action::minute_end_unless_leap:
        if (!(up->status & WWV_LEAP_MINUTE)) minute_end(p, up);
        break;
    case wwv_action::minute_end:
        minute_end(p, up);
        break;
    }
    if ((p->procptr->fudge_flags & CLK_FLAG4) && !(up->status & WWV_DIGIT_AGREED)) {
        char text[160];
        std::snprintf(text, sizeof text, "wwv3 %2d %04x %3d %4d %5.0f %5.1f %5.0f %5.1f %5.0f", n,
                      up->status, up->gain, up->second_epoch, up->epoch_max, up->epoch_snr,
                      up->data_signal, up->data_snr, bit);
        stats_line(p, text);
    }
    // The error bound grows by 5 microseconds a second, 0.432 s in a day, until wwv_clock accepts
    // a time and resets it.
    p->procptr->dispersion += DISPERSION_STEP;
}

// ---- once a minute ----

void wwv_clock(peer* p) {
    wwv_decoder* up = unit_of(p);
    refclock_state* pp = p->procptr;
    if (!(up->status & WWV_SECOND_SYNC)) up->alarm |= WWV_ALARM_SECOND;
    if (up->digit_count < WWV_DIGITS) up->alarm |= WWV_ALARM_DIGITS;
    // Synchronization needs one minute free of alarms, with all digits agreed. An alarm in a later
    // minute does not clear the flag here: time still goes to the filter while the second is
    // synchronized, the digits being carried on by wwv_tsec.
    if (up->alarm == 0) up->status |= WWV_CLOCK_SYNC;
    if ((up->status & WWV_CLOCK_SYNC) && (up->status & WWV_SECOND_SYNC)) {
        const decoded_time t = decoded(up);
        pp->leap = (up->misc_bits & WWV_MISC_LEAP_WARNING) ? LEAP_ADD_SEC : LEAP_NONE;
        pp->second = 0;
        pp->minute = t.minute;
        pp->hour = t.hour;
        pp->day = t.day;
        pp->year = t.year;
        lfp code{0, 0};
        // clocktime places a day of up to 366 in any year: the decoded year
        // says whether it has one.
        const bool in_year = t.day <= (leap_year(t.year) ? 366 : 365);
        // The day is tested first, so clocktime is not called for day 366 of a common year. A
        // rejected time leaves watch and the dispersion as they are, and both keep their
        // accumulated values.
        if (!in_year || !clocktime(pp->day, pp->hour, pp->minute, pp->second, 0,
                                   up->sample_stamp.seconds, &pp->year_start, &code.seconds)) {
            up->pending_event = CEVNT_BADTIME;
        } else {
            up->watch = 0;
            pp->dispersion = 0;
            pp->last_ref = up->sample_stamp;
            // A delay that is not finite, is negative or exceeds one second counts as 0, so it
            // cannot spoil the offset. With 0.010 s the total passed on is 5.16 ms + 10 ms = 15.16
            // ms.
            const double prop =
                std::isfinite(up->prop_delay) && up->prop_delay >= 0 && up->prop_delay <= 1
                    ? up->prop_delay
                    : 0;
            refclock_process_offset(pp, code, up->sample_stamp, DECODE_DELAY + prop);
            refclock_receive(p);
        }
    }
    // The text is written every minute, synchronized or not; a leading question mark and the alarm
    // digit tell a reader how far to believe it.
    pp->lencode = timecode(up, pp->a_lastcode, sizeof pp->a_lastcode);
    refclock_clockstats(p, pp->a_lastcode);
    if (debug > 0) mprintf("wwv: timecode %d %s\n", pp->lencode, pp->a_lastcode);
}
