// audiogen: an IRIG time code on standard output, 8000 mu-law octets a
// second, for audioplay to play as the audio device:
//
//   audiogen [-E] [-a AMPLITUDE] [-m INDEX] [-n NOISE] [-r PPM] [-d SECONDS]
//            [-s UNIXTIME | -w PLAYOUT] | audioplay - /dev/audio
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
//   audiogen [-W AMPLITUDE[,DELAY]] [-H AMPLITUDE[,DELAY]] [-S SNR] [-T AMPLITUDE] [-L MINUTE] [-r
//   PPM]
//            [-d SECONDS] [-s UNIXTIME | -w PLAYOUT]
//
// With -W or -H instead the WWV (1000 Hz) or WWVH (1200 Hz) second ticks
// and minute pulses, or both mixed, each at its peak AMPLITUDE (of 32767)
// and DELAY seconds late (0); SNR the stronger tone's power over white
// noise in dB (none); PPM the samples' rate error (positive: more samples).
// Each station sent carries the time code on its 100 Hz subcarrier, at
// peak AMPLITUDE during a pulse (-T, 4000; 0: none); -L MINUTE gives the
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
                 "       audiogen [-W AMPLITUDE[,DELAY]] [-H AMPLITUDE[,DELAY]] [-S SNR] "
                 "[-T AMPLITUDE] [-L MINUTE] [-r PPM] [-d SECONDS] [-s UNIXTIME | -w PLAYOUT]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    rckit::irig_signal s;
    rckit::wwv_signal w;
    w.wwv.on = false;
    bool irig_only = false; // -E, -a, -m or -n given
    double seconds = 300;
    const char* playout = nullptr;
    bool start_given = false;
    int c;
    while ((c = getopt(argc, argv, "Ea:m:n:r:d:s:w:W:H:S:T:L:")) != -1) {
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
        if (c == 'w') {
            playout = optarg;
            continue;
        }
        if (c == '?' || !number(optarg, &v)) return usage();
        switch (c) {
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
        case 'L':
            if (v < 0 || std::fmod(v, 60) != 0) return usage();
            w.leap_minute = static_cast<int64_t>(v);
            w.code_flags.leap_warning = true;
            break;
        case 'T':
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
    std::signal(SIGPIPE, SIG_IGN);
    const bool wwv = w.wwv.on || w.wwvh.on;
    if (wwv && irig_only) return usage();
    w.start = s.start;
    w.rate_error_ppm = s.rate_error_ppm;
    rckit::irig_generator gen(s);
    rckit::wwv_generator wgen(w);
    uint8_t block[160];
    for (auto left = static_cast<long>(seconds * 8000); left > 0; left -= 160) {
        const auto n = static_cast<std::size_t>(left < 160 ? left : 160);
        if (wwv)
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
