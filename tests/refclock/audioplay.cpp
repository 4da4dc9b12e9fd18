// audioplay: feeds an audio driver through a FIFO, as the audio device
// would: 8000 mu-law octets a second.
//
//   audioplay [-b MS] SOURCE LINK
//
// Makes a FIFO at LINK and, once a reader has it open, writes SOURCE (a
// file, or - for standard input: a test's generator) in blocks of MS
// milliseconds (20; 1 to 500), each when its last sample is due on the
// system clock (the simulated one when that is preloaded): block k of B
// octets at the start plus (k*B + B - 1) / 8000 s. A block the FIFO cannot
// take (full, or no reader) is dropped and counted: the time never slips.
// Prints "audioplay: LINK from SECONDS" (the start) when the first reader
// came, and "audioplay: N blocks written, M dropped" at the end; exits 0,
// 1 when no reader came within 30 s, 2 on usage errors.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

constexpr long kRate = 8000;
constexpr double kReaderWait = 30;

double now() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void sleep_until(double t) {
    for (double left = t - now(); left > 0; left = t - now()) {
        const timespec d{0, static_cast<long>((left > 0.5 ? 0.5 : left) * 1e9)};
        nanosleep(&d, nullptr);
    }
}

// Up to n octets from fd, fewer only at its end.
std::size_t read_block(int fd, char* buf, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = read(fd, buf + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    return got;
}

int open_writer(const char* link) {
    return open(link, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
}

int usage() {
    std::fprintf(stderr, "usage: audioplay [-b MS] SOURCE LINK\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    long block_ms = 20;
    int c;
    while ((c = getopt(argc, argv, "b:")) != -1) {
        if (c != 'b') return usage();
        char* end = nullptr;
        block_ms = std::strtol(optarg, &end, 10);
        if (*end != '\0' || block_ms < 1 || block_ms > 500) return usage();
    }
    if (argc - optind != 2) return usage();
    const char* source = argv[optind];
    const char* link = argv[optind + 1];
    const int in = std::strcmp(source, "-") == 0 ? 0 : open(source, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        std::fprintf(stderr, "audioplay: %s: %s\n", source, std::strerror(errno));
        return 2;
    }
    struct stat st {};
    if (lstat(link, &st) == 0 && S_ISFIFO(st.st_mode)) unlink(link); // an earlier run's
    if (mkfifo(link, 0644) != 0) {
        std::fprintf(stderr, "audioplay: mkfifo %s: %s\n", link, std::strerror(errno));
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN); // a reader gone is seen as EPIPE
    int out = -1;
    const double give_up = now() + kReaderWait;
    while ((out = open_writer(link)) < 0) {
        if (errno != ENXIO || now() >= give_up) {
            std::fprintf(stderr, "audioplay: no reader of %s\n", link);
            unlink(link);
            return 1;
        }
        usleep(5000);
    }
    const double start = now();
    std::printf("audioplay: %s from %.6f\n", link, start);
    std::fflush(stdout);

    const std::size_t block = static_cast<std::size_t>(kRate * block_ms / 1000);
    char buf[kRate / 2];
    unsigned long written = 0;
    unsigned long dropped = 0;
    for (uint64_t at = 0;; at += block) {
        const std::size_t n = read_block(in, buf, block);
        if (n == 0) break;
        sleep_until(start + static_cast<double>(at + n - 1) / kRate);
        if (out < 0) out = open_writer(link); // a reader back
        const ssize_t w = out < 0 ? -1 : write(out, buf, n);
        if (w == static_cast<ssize_t>(n)) {
            ++written;
        } else {
            ++dropped;
            if (w < 0 && errno == EPIPE) {
                close(out);
                out = -1;
            }
        }
        if (n < block) break;
    }
    std::printf("audioplay: %lu blocks written, %lu dropped\n", written, dropped);
    if (out >= 0) close(out);
    unlink(link);
    return 0;
}
