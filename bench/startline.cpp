// startline RUNS TEXT COMMAND [ARG...]
//
// The timer of the simple-client benchmark: starts COMMAND RUNS times
// (at most 1000), one after the other, and takes for each the time from
// just before the fork to the moment a line containing TEXT arrives on the
// command's standard output. Prints one line per run, "run N: X.XXX ms",
// or "run N: no line" when the command ended (or 10 s passed) without
// one; then "median X.XXX ms" over the runs that gave the line. Exit
// status 0 when every run gave it, else 1.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "run_median.h"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr int kMaxRuns = 1000;
constexpr int kRunLimitMs = 10000;

// Milliseconds until TEXT showed on the child's output, or none.
std::optional<double> one_run(const char* text, char** cmd) {
    int fds[2];
    if (pipe(fds) != 0) return std::nullopt;
    const auto start = clock_type::now();
    const pid_t pid = fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        execvp(cmd[0], cmd);
        _exit(127);
    }
    close(fds[1]);
    std::optional<double> found;
    std::string line;
    bool open = true;
    while (open && !found) {
        const auto spent =
            std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start)
                .count();
        if (spent >= kRunLimitMs) break;
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, int(kRunLimitMs - spent)) <= 0) break;
        char buf[512];
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] != '\n') {
                line.push_back(buf[i]);
                continue;
            }
            if (line.find(text) != std::string::npos) {
                found =
                    std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
                break;
            }
            line.clear();
        }
    }
    close(fds[0]);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return found;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: startline RUNS TEXT COMMAND [ARG...]\n");
        return 2;
    }
    const int runs = std::clamp(std::atoi(argv[1]), 1, kMaxRuns);
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const std::optional<double> t = one_run(argv[2], argv + 3);
        if (t) {
            std::printf("run %d: %.3f ms\n", i + 1, *t);
            times.push_back(*t);
        } else {
            std::printf("run %d: no line\n", i + 1);
        }
    }
    return bench::print_median(std::move(times), runs);
}
