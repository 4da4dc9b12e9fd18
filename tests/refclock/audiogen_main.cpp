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
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#include "audiogen.h"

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

int usage() {
    std::fprintf(stderr, "usage: audiogen [-E] [-a AMPLITUDE] [-m INDEX] [-n NOISE] [-r PPM] "
                         "[-d SECONDS] [-s UNIXTIME | -w PLAYOUT]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    rckit::irig_signal s;
    double seconds = 300;
    const char* playout = nullptr;
    bool start_given = false;
    int c;
    while ((c = getopt(argc, argv, "Ea:m:n:r:d:s:w:")) != -1) {
        double v = 0;
        if (c == 'E') {
            s.irig_e = true;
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
            break;
        case 'm':
            s.mod_index = v;
            break;
        case 'n':
            s.noise = v;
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
    rckit::irig_generator gen(s);
    uint8_t block[160];
    for (auto left = static_cast<long>(seconds * 8000); left > 0; left -= 160) {
        const auto n = static_cast<std::size_t>(left < 160 ? left : 160);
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
