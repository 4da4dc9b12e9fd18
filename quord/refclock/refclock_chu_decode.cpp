// CHU bursts and minutes: characters gathered into bursts by their gaps,
// each burst read as format A (day, hour, minute and a second number, the
// second half repeating the first) or format B (year, DUT1, TAI-UTC,
// daylight time and leap warning, the second half the complement of the
// first); the digits voted on over the minute, which at its end delivers
// a sample per character stamp, writes the time code and picks the radio
// channel.
#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

#include "ntp_peer.h"
#include "quor/globals.h"
#include "quor/msyslog.h"
#include "quor/ntp_calendar.h"
#include "refclock/icom.h"
#include "refclock/refclock_chu.h"
#include "refclock/refclock_driver.h"
#include "refclock/refclock_filter.h"

namespace {

// From the start of a second to where a character's stamp falls: the
// station's and the receiver's delays and the decoder's own, seconds.
constexpr double CHU_FUDGE = (170 + 0.8 + 4.7 + 1.3) / 1000;
constexpr int FRAME = 0x63;    // format A's framing nibbles
constexpr int MIN_SYNC = 8;    // format A framing distance
constexpr int MIN_BURST = 28;  // repetition distance of either format
constexpr int PERFECT_B = -40; // five complementary pairs
constexpr int MIN_CHARS = 9;   // shorter bursts are runts
constexpr int MIN_STAMPS = 20; // minute stamps for a sample
constexpr int MAX_STAMP = CHU_STAMPS - 1;
constexpr double MIN_SYNC_QUALITY = 50;
constexpr int POLL_SOON = 10; // seconds to the poll after a burst
constexpr char hex_digits[] = "0123456789abcdef";

chu_decoder* unit_of(peer* p) {
    return static_cast<chu_decoder*>(p->procptr->driver_unit);
}

// The burst's monitor line: the head, then each character in hex.
void monitor(peer* p, chu_decoder* up, const char* head, int n) {
    char line[96];
    std::size_t len = std::strlen(head);
    std::memcpy(line, head, len);
    for (int i = 0; i < n && len + 2 < sizeof line; ++i) {
        line[len++] = hex_digits[(up->burst_chars[i] >> 4) & 0xF];
        line[len++] = hex_digits[up->burst_chars[i] & 0xF];
    }
    line[len] = '\0';
    if (p->procptr->fudge_flags & CLK_FLAG4) refclock_clockstats(p, line);
    if (debug > 0) mprintf("%s\n", line);
}

void chu_a(peer* p, int n) {
    refclock_state* pp = p->procptr;
    chu_decoder* up = unit_of(p);
    const int* c = up->burst_chars;
    up->sync_distance = 0;
    int k = 0;
    for (int i = -1; i <= 1; ++i) {
        int t = c[i + 4] & 0xF;
        if (i >= 0) t |= (c[i] & 0xF) << 4;
        int v = chu_dist(t, FRAME);
        t = (c[i + 5] & 0xF) << 4;
        if (i + 9 < n) t |= c[i + 9] & 0xF;
        v += chu_dist(t, FRAME);
        if (v > up->sync_distance) {
            up->sync_distance = v;
            k = i;
        }
    }
    int s = (c[k + 4] >> 4) & 0xF;
    if (s < 2 || s > 9 || k + 9 >= n || s != ((c[k + 9] >> 4) & 0xF)) s = 0;
    char head[64];
    std::snprintf(head, sizeof head, "chuA %04x %4.0f %2d %2d %2d %2d %1d ", up->status & 0xFFFF,
                  up->signal, n, up->burst_distance, k, up->sync_distance, s);
    monitor(p, up, head, n);
    if (up->sync_distance < MIN_SYNC) {
        up->status |= CHU_AFRAME;
        return;
    }
    if (s == 0) {
        up->status |= CHU_AVALID;
    } else {
        up->status |= CHU_INYR;
        up->second = pp->second = 30 + s;
        lfp offset{static_cast<uint32_t>(30 + s), 0};
        int first = 0;
        if (k < 0) lfp_add(offset, up->char_time);
        if (k > 0) first = 1;
        for (int i = first; i < n && i < k + 10; ++i) {
            lfp stamp = up->char_stamps[i];
            lfp_sub(stamp, offset);
            up->minute_stamps[up->stamp_count] = stamp;
            lfp_add(offset, up->char_time);
            if (up->stamp_count < MAX_STAMP) ++up->stamp_count;
        }
        // The seconds digit's votes move with the second, so that every
        // burst's digit lands on the same value.
        for (; s > up->prev_second; ++up->prev_second) {
            for (int row : {9, 19}) {
                for (int j = 15; j > 0; --j)
                    up->votes[row][j] = up->votes[row][j - 1];
                up->votes[row][0] = 0;
            }
        }
    }
    int at = -2 * k;
    for (int i = 0; i < n; ++i, at += 2) {
        if (at < 0 || at > 18) continue;
        ++up->votes[at][c[i] & 0xF];
        ++up->votes[at + 1][(c[i] >> 4) & 0xF];
    }
    ++up->burst_count;
}

void chu_b(peer* p, int n) {
    refclock_state* pp = p->procptr;
    chu_decoder* up = unit_of(p);
    const int* c = up->burst_chars;
    char head[48];
    std::snprintf(head, sizeof head, "chuB %04x %4.0f %2d %2d ", up->status & 0xFFFF, up->signal, n,
                  -up->burst_distance);
    monitor(p, up, head, n);
    if (up->burst_distance > PERFECT_B) {
        up->status |= CHU_BFRAME;
        return;
    }
    char text[11];
    for (int i = 0; i < 5; ++i) {
        text[2 * i] = hex_digits[c[i] & 0xF];
        text[2 * i + 1] = hex_digits[(c[i] >> 4) & 0xF];
    }
    text[10] = '\0';
    unsigned leap_bits = 0, dst = 0;
    int dut = 0, year = 0, tai = 0;
    if (std::sscanf(text, "%1x%1d%4d%2d%2x", &leap_bits, &dut, &year, &tai, &dst) < 5) {
        up->status |= CHU_BFORMAT;
        return;
    }
    up->leap_bits = static_cast<int>(leap_bits);
    up->dut = (leap_bits & 8) ? -dut : dut;
    pp->year = year;
    up->tai = tai;
    up->dst = static_cast<int>(dst);
    up->status |= CHU_INSYNC;
}

} // namespace

int chu_dist(int a, int b) {
    const int differ = std::popcount(static_cast<unsigned>((a ^ b) & 0xFF));
    return 8 - 2 * differ;
}

void chu_decode(peer* p, int octet, lfp stamp) {
    chu_decoder* up = unit_of(p);
    if (lfp_is_zero(up->last_char_stamp)) up->last_char_stamp = stamp;
    lfp gap = stamp;
    lfp_sub(gap, up->last_char_stamp);
    up->last_char_stamp = stamp;
    const double seconds = lfp_to_double(gap);
    const double char_time = lfp_to_double(up->char_time);
    if (seconds > 11 * char_time) {
        chu_burst(p);
        up->burst_len = 0;
    } else if (seconds > 2.5 * char_time) {
        up->burst_len = 0;
    }
    if (up->burst_len < CHU_BURST_MAX) {
        up->burst_chars[up->burst_len] = octet & 0xFF;
        up->char_stamps[up->burst_len] = stamp;
        ++up->burst_len;
    }
}

void chu_burst(peer* p) {
    chu_decoder* up = unit_of(p);
    const int n = up->burst_len;
    if (n < MIN_CHARS) {
        up->status |= CHU_RUNT;
        return;
    }
    up->burst_distance = 0;
    for (int i = 0; i < 5 && i < n - 5; ++i)
        up->burst_distance += chu_dist(up->burst_chars[i], up->burst_chars[i + 5]);
    if (up->burst_distance >= MIN_BURST) {
        chu_a(p, n);
    } else if (up->burst_distance <= -MIN_BURST) {
        chu_b(p, n);
    } else {
        up->status |= CHU_NOISE;
        return;
    }
    // A poll soon, so that the association sees the clock's news.
    if (p->outdate != current_time) p->nextdate = static_cast<uint32_t>(current_time + POLL_SOON);
}

double chu_major(peer* p) {
    refclock_state* pp = p->procptr;
    chu_decoder* up = unit_of(p);
    char digits[10];
    double total = 0;
    for (int i = 0; i < 9; ++i) {
        int value = 0, most = -1;
        for (int v = 0; v < 16; ++v) {
            const int count = up->votes[i][v] + up->votes[i + 10][v];
            if (count > most) {
                most = count;
                value = v;
            }
        }
        if (most <= up->burst_count) up->status |= CHU_DECODE;
        total += most;
        digits[i] = hex_digits[value];
    }
    digits[9] = '\0';
    unsigned unused = 0;
    if (std::sscanf(digits, "%1x%3d%2d%2d", &unused, &pp->day, &pp->hour, &pp->minute) < 4)
        up->status |= CHU_DECODE;
    if (up->stamp_count < MIN_STAMPS) up->status |= CHU_STAMP;
    return total;
}

void chu_clear(chu_decoder* up) {
    up->stamp_count = up->burst_len = up->prev_second = up->burst_count = 0;
    up->status &= CHU_KEPT;
    std::memset(up->votes, 0, sizeof up->votes);
}

int chu_newchan(peer* p, double q) {
    refclock_state* pp = p->procptr;
    chu_decoder* up = unit_of(p);
    if (up->radio_fd <= 0) return 0;
    const int quality = static_cast<int>(q);
    chu_channel& now = up->channel_stats[up->channel];
    now.sum += quality - now.metrics[now.index];
    now.metrics[now.index] = quality;
    now.probe_age = 0;
    now.index = (now.index + 1) % 3;
    int best = 0;
    for (int i = 0; i < CHU_CHANNELS; ++i) {
        chu_channel& ch = up->channel_stats[i];
        ++ch.probe_age;
        if (ch.sum > best) {
            up->status |= CHU_METRIC;
            best = ch.sum;
            up->channel = i;
        }
    }
    up->dwell = (up->dwell + 1) % 5;
    if (up->dwell == 0 || best == 0) {
        // The channel heard from longest ago gets its turn.
        int oldest = 0;
        for (int i = 1; i < CHU_CHANNELS; ++i)
            if (up->channel_stats[i].probe_age > up->channel_stats[oldest].probe_age) oldest = i;
        up->channel = oldest;
    }
    const int result =
        icom_freq(up->radio_fd, static_cast<int>(p->ttl & 0x7F), CHU_QSY[up->channel] + 0.001);
    std::snprintf(up->ident, sizeof up->ident, "CHU%d", up->channel);
    pp->refid = refclock_refid(up->ident);
    p->refid = pp->refid;
    if (best == 0 && (up->status & CHU_METRIC)) {
        up->status &= ~CHU_METRIC;
        refclock_report(p, CEVNT_PROP);
    }
    return result;
}

void chu_second(int /*unit*/, peer* p) {
    refclock_state* pp = p->procptr;
    chu_decoder* up = unit_of(p);
    if (up == nullptr) return;
    up->second = (up->second + 1) % 60;
    if (up->second != 0) return;

    // The minute's last burst is read now, after the minute ended: its
    // second number must not set the counter back into the minute gone,
    // or a second, empty minute would end 21 s later.
    chu_burst(p);
    up->second = 0;
    const long long minutes =
        (static_cast<long long>(current_time) - static_cast<long long>(p->update) + 30) / 60;
    const double q = chu_major(p);
    int quality = 0;
    if (up->status & (CHU_AFRAME | CHU_BFRAME)) quality |= 1;
    if (up->status & (CHU_AVALID | CHU_BFORMAT)) quality |= 2;
    if (up->status & CHU_DECODE) quality |= 4;
    if (up->status & CHU_STAMP) quality |= 8;
    if ((up->status & CHU_INSYNC) && q >= MIN_SYNC_QUALITY) up->status |= CHU_INSYNC_SET;
    char sync_char = ' ';
    char leap_char = ' ';
    if (!(up->status & CHU_INSYNC_SET)) {
        pp->leap = LEAP_ALARM;
        sync_char = '?';
    } else if (up->leap_bits & 2) {
        pp->leap = LEAP_ADD_SEC;
        leap_char = 'L';
    } else if (up->leap_bits & 4) {
        pp->leap = LEAP_DEL_SEC;
        leap_char = 'l';
    } else {
        pp->leap = LEAP_NONE;
    }
    const int n =
        std::snprintf(pp->a_lastcode, sizeof pp->a_lastcode,
                      "%c%1X %04d %03d %02d:%02d:%02d %c%x %+d %lld %d %s %.0f %d", sync_char,
                      quality, pp->year, pp->day, pp->hour, pp->minute, pp->second, leap_char,
                      up->dst, up->dut, minutes, up->gain, up->ident, q, up->stamp_count);
    pp->lencode = n < 0 ? 0 : std::min(n, BMAX - 1);

    if ((up->status & CHU_INSYNC_SET) && !(up->status & (CHU_DECODE | CHU_STAMP)) &&
        q > MIN_SYNC_QUALITY) {
        uint32_t minute_time = 0;
        if (!clocktime(pp->day, pp->hour, pp->minute, 0, 0, up->minute_stamps[0].seconds,
                       &pp->year_start, &minute_time)) {
            up->pending_event = CEVNT_BADTIME;
        } else {
            const lfp code{minute_time, 0};
            for (int i = 0; i < up->stamp_count; ++i)
                refclock_process_offset(pp, code, up->minute_stamps[i], CHU_FUDGE + pp->fudgetime1);
            // The modem line has no sample stamp: the minute's own time.
            pp->last_ref = up->audio_fd >= 0 ? up->sample_stamp : code;
            refclock_receive(p);
        }
    }
    if (q > 0) refclock_clockstats(p, pp->a_lastcode);
    if (debug > 0) mprintf("chu: timecode %d %s\n", pp->lencode, pp->a_lastcode);
    chu_newchan(p, q);
    chu_clear(up);
    if (up->pending_event != 0) {
        refclock_report(p, up->pending_event);
        up->pending_event = 0;
    }
}
