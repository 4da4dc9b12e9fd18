// audiogen: an IRIG time code on standard output, 8000 mu-law octets a
// second, for audioplay to play as the audio device:
//
//   audiogen [-E] [-a AMPLITUDE] [-m INDEX] [-n NOISE] [-r PPM] [-d SECONDS]
//            [-s UNIXTIME | -w PLAYOUT] | audioplay - /dev/audio
//   audiogen -C [-F] [-L LEAD] [-u DUT1] [-T TAI] [-D DST] [-l LEAPBITS]
//            [-x SECOND,CHARACTER,flip|lost|gap[,VALUE]]... [-a ...] [-n ...]
//            [-d ...] [-s ... | -w ...]
//
// -C makes the CHU bursts instead (audiogen_chu.h): the first start bit
// LEAD s after each second (0.1382), DUT1 in tenths (3), TAI-UTC (37),
// the daylight code in hex (a), the leap bits (0); -x a fault in the
// burst of that second of the minute: a flipped data bit VALUE, a lost
// character, or the characters from it on VALUE s late. With -F the
// bursts are written as a ptyplay fixture for a modem line instead of
// audio: "start" at the whole second of the start, character i of a
// burst sent LEAD s and i character times after its second (a modem hands
// a character on as it ends: with -L 0.1768 its samples read 0), then
// "end" after SECONDS.
//
// IRIG-B, or IRIG-E with -E; AMPLITUDE the high peak (10000 of 32767),
// INDEX the modulation index (0.7), NOISE the rms of white noise (0), PPM
// the code's rate error (0), SECONDS how much (300). The code starts at the
// system clock's time (the simulated one when preloaded), at UNIXTIME with
// -s, or with -w at the time audioplay prints to the file PLAYOUT when its
// reader came ("audioplay: LINK from SECONDS"), so that each sample names
// the moment it is played. Exits 0 when all was written or the reader
// went, 1 when PLAYOUT said nothing within 30 s, 2 on usage errors.
//
//   audiogen [-W AMPLITUDE[,DELAY]] [-H AMPLITUDE[,DELAY]] [-S SNR]
//            [-c AMPLITUDE] [-M MINUTE] [-r PPM] [-d SECONDS]
//            [-s UNIXTIME | -w PLAYOUT]
//
// With -W or -H instead the WWV (1000 Hz) or WWVH (1200 Hz) second ticks
// and minute pulses, or both mixed, each at its peak AMPLITUDE (of 32767)
// and DELAY seconds late (0); SNR the stronger tone's power over white
// noise in dB (none); PPM the samples' rate error (positive: more samples).
// Each station sent carries the time code on its 100 Hz subcarrier, at
// peak AMPLITUDE during a pulse (-c, 4000; 0: none); -M MINUTE gives the
// minute that begins at Unix time MINUTE a leap second, warned of before.
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#include "audiogen.h"
#include "audiogen_chu.h"
#include "audiogen_wwv.h"

namespace {

double now() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The start audioplay printed, or a negative value after 30 s.
double playout_start(const char* file) {
    for (int tries = 0; tries < 3000; ++tries) {
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line)) {
            const auto at = line.find(" from ");
            if (line.rfind("audioplay: ", 0) == 0 && at != std::string::npos)
                return std::strtod(line.c_str() + at + 6, nullptr);
        }
        usleep(10000);
    }
    return -1;
}

bool number(const char* text, double* out) {
    char* end = nullptr;
    errno = 0;
    *out = std::strtod(text, &end);
    return end != text && *end == '\0' && errno == 0;
}

// "AMPLITUDE" or "AMPLITUDE,DELAY" for a station.
bool station(const char* text, rckit::wwv_station_signal* st) {
    char* end = nullptr;
    errno = 0;
    st->amplitude = std::strtod(text, &end);
    if (end == text || errno != 0 || st->amplitude < 0) return false;
    st->delay = 0;
    if (*end == ',') {
        const char* at = end + 1;
        st->delay = std::strtod(at, &end);
        if (end == at || errno != 0 || st->delay < 0 || st->delay >= 1) return false;
    }
    st->on = true;
    return *end == '\0';
}

int usage() {
    std::fprintf(stderr,
                 "usage: audiogen [-E] [-a AMPLITUDE] [-m INDEX] [-n NOISE] [-r PPM] "
                 "[-d SECONDS] [-s UNIXTIME | -w PLAYOUT]\n"
                 "       audiogen -C [-F] [-L LEAD] [-u DUT1] [-T TAI] [-D DST] "
                 "[-l LEAPBITS] [-x SECOND,CHARACTER,flip|lost|gap[,VALUE]]...\n"
                 "       audiogen [-W AMPLITUDE[,DELAY]] [-H AMPLITUDE[,DELAY]] [-S SNR] "
                 "[-c AMPLITUDE] [-M MINUTE] [-r PPM] [-d SECONDS] [-s UNIXTIME | -w PLAYOUT]\n");
    return 2;
}

// SECOND,CHARACTER,KIND[,VALUE].
bool chu_fault_of(const char* text, rckit::chu_fault* f) {
    int second = 0, character = 0;
    char kind[8] = {};
    double value = 0;
    const int n = std::sscanf(text, "%d,%d,%7[a-z],%lf", &second, &character, kind, &value);
    if (n < 3 || second < 31 || second > 39 || character < 0 || character > 9) return false;
    f->second = second;
    f->character = character;
    if (std::strcmp(kind, "flip") == 0) {
        f->what = rckit::chu_fault::flip;
        f->bit = static_cast<int>(value);
        return value >= 0 && value <= 7;
    }
    if (std::strcmp(kind, "lost") == 0) {
        f->what = rckit::chu_fault::lost;
        return true;
    }
    if (std::strcmp(kind, "gap") == 0) {
        f->what = rckit::chu_fault::gap;
        f->delay = value;
        return value >= 0 && value < 1;
    }
    return false;
}

// The bursts' octets as a fixture, each at its time.
void chu_fixture(const rckit::chu_signal& s, double seconds) {
    const auto first = static_cast<int64_t>(std::floor(s.start));
    const time_t t = static_cast<time_t>(first);
    tm u{};
    gmtime_r(&t, &u);
    std::printf("start %04d-%02d-%02dT%02d:%02d:%02dZ\n", u.tm_year + 1900, u.tm_mon + 1, u.tm_mday,
                u.tm_hour, u.tm_min, u.tm_sec);
    for (int64_t sec = first; sec < first + static_cast<int64_t>(seconds); ++sec) {
        const std::vector<uint8_t> chars = rckit::chu_burst_chars(sec, s);
        for (std::size_t i = 0; i < chars.size(); ++i) {
            const double at = rckit::chu_char_time(sec, static_cast<int>(i), s);
            if (at < 0) continue;
            std::printf("at %.4f send \\x%02X\n", at - static_cast<double>(first), chars[i]);
        }
    }
    std::printf("at %.0f end\n", seconds);
}

} // namespace

int main(int argc, char** argv) {
    rckit::irig_signal s;
    rckit::chu_signal chu;
    bool chu_wanted = false, fixture = false;
    rckit::wwv_signal w;
    w.wwv.on = false;
    bool irig_only = false; // -E, -a, -m or -n given
    double seconds = 300;
    const char* playout = nullptr;
    bool start_given = false;
    int c;
    while ((c = getopt(argc, argv, "ECFa:m:n:r:d:s:w:L:u:T:D:l:x:W:H:S:c:M:")) != -1) {
        double v = 0;
        if (c == 'E') {
            s.irig_e = true;
            irig_only = true;
            continue;
        }
        if (c == 'W' || c == 'H') {
            if (!station(optarg, c == 'W' ? &w.wwv : &w.wwvh)) return usage();
            continue;
        }
        if (c == 'C' || c == 'F') {
            chu_wanted = true;
            fixture = fixture || c == 'F';
            continue;
        }
        if (c == 'w') {
            playout = optarg;
            continue;
        }
        if (c == 'x') {
            rckit::chu_fault f;
            if (!chu_fault_of(optarg, &f)) return usage();
            chu.faults.push_back(f);
            continue;
        }
        if (c == 'D') {
            char* end = nullptr;
            const long dst = std::strtol(optarg, &end, 16);
            if (end == optarg || *end != '\0' || dst < 0 || dst > 0xFF) return usage();
            chu.dst = static_cast<int>(dst);
            continue;
        }
        if (c == '?' || !number(optarg, &v)) return usage();
        switch (c) {
        case 'L':
            if (v < 0 || v > 0.5) return usage();
            chu.lead = v;
            break;
        case 'u':
            if (v < -9 || v > 9) return usage();
            chu.dut = static_cast<int>(v);
            break;
        case 'T':
            if (v < 0 || v > 99) return usage();
            chu.tai = static_cast<int>(v);
            break;
        case 'l':
            if (v < 0 || v > 7) return usage();
            chu.leap_bits = static_cast<int>(v);
            break;
        case 'a':
            s.amplitude = v;
            irig_only = true;
            break;
        case 'm':
            s.mod_index = v;
            irig_only = true;
            break;
        case 'S':
            w.snr_db = v;
            break;
        case 'M':
            if (v < 0 || std::fmod(v, 60) != 0) return usage();
            w.leap_minute = static_cast<int64_t>(v);
            w.code_flags.leap_warning = true;
            break;
        case 'c':
            if (v < 0) return usage();
            w.wwv.code = w.wwvh.code = v;
            break;
        case 'n':
            s.noise = v;
            irig_only = true;
            break;
        case 'r':
            s.rate_error_ppm = v;
            break;
        case 'd':
            seconds = v;
            break;
        case 's':
            s.start = v;
            start_given = true;
            break;
        default:
            return usage();
        }
    }
    if (optind != argc || seconds < 0 || seconds > 86400 || (playout && start_given))
        return usage();
    if (playout != nullptr) {
        s.start = playout_start(playout);
        if (s.start < 0) {
            std::fprintf(stderr, "audiogen: no start in %s\n", playout);
            return 1;
        }
    } else if (!start_given) {
        s.start = now();
    }
    const bool wwv = w.wwv.on || w.wwvh.on;
    if (wwv && (irig_only || chu_wanted)) return usage();
    chu.start = s.start;
    chu.amplitude = s.amplitude == rckit::irig_signal{}.amplitude ? chu.amplitude : s.amplitude;
    chu.noise = s.noise;
    if (fixture) {
        chu_fixture(chu, seconds);
        return 0;
    }
    std::signal(SIGPIPE, SIG_IGN);
    w.start = s.start;
    w.rate_error_ppm = s.rate_error_ppm;
    rckit::irig_generator gen(s);
    rckit::chu_generator chu_gen(chu);
    rckit::wwv_generator wgen(w);
    uint8_t block[160];
    for (auto left = static_cast<long>(seconds * 8000); left > 0; left -= 160) {
        const auto n = static_cast<std::size_t>(left < 160 ? left : 160);
        if (chu_wanted)
            chu_gen.fill(std::span(block, n));
        else if (wwv)
            wgen.fill(std::span(block, n));
        else
            gen.fill(std::span(block, n));
        std::size_t done = 0;
        while (done < n) {
            const ssize_t w = write(1, block + done, n - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return 0; // the reader went
            done += static_cast<std::size_t>(w);
        }
    }
    return 0;
}
