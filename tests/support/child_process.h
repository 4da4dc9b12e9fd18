// Running a built program as a child process: its output captured from
// pipes (run_child), or its terminal played through a pseudo-terminal
// (pty_child). Every wait is bounded.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace childproc {

struct child_result {
    int status = -1; // exit status, or 128 + signal
    std::string out;
    std::string err;
};

inline std::vector<char*> c_args(std::vector<std::string>& words) {
    std::vector<char*> v;
    for (std::string& w : words)
        v.push_back(w.data());
    v.push_back(nullptr);
    return v;
}

// The current environment with extra "NAME=VALUE" settings, made before
// the fork: a child of a threaded process may only exec.
inline std::vector<std::string> env_with(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string cur = *e;
        const std::string name = cur.substr(0, cur.find('='));
        bool replaced = false;
        for (const std::string& x : extra)
            replaced = replaced || x.substr(0, x.find('=')) == name;
        if (!replaced) env.push_back(cur);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

inline int wait_status(pid_t pid) {
    int st = 0;
    if (waitpid(pid, &st, 0) != pid) return -1;
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return -1;
}

// Runs argv with `input` on standard input and extra "NAME=VALUE"
// settings in its environment; killed after timeout_s seconds.
inline child_result run_child(std::vector<std::string> argv, const std::string& input = "",
                              const std::vector<std::string>& env = {}, int timeout_s = 120) {
    int in[2];
    int out[2];
    int err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return {};
    std::vector<char*> args = c_args(argv);
    std::vector<std::string> envs = env_with(env);
    std::vector<char*> envp = c_args(envs);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            close(fd);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (!input.empty()) (void)!write(in[1], input.data(), input.size());
    close(in[1]);
    child_result r;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    bool out_open = true;
    bool err_open = true;
    while (out_open || err_open) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            break;
        }
        pollfd p[2] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}};
        if (poll(p, 2, 200) <= 0) continue;
        char buf[4096];
        for (int i = 0; i < 2; ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
            const ssize_t n = read(p[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? r.out : r.err).append(buf, std::size_t(n));
            } else {
                (i == 0 ? out_open : err_open) = false;
            }
        }
    }
    close(out[0]);
    close(err[0]);
    r.status = wait_status(pid);
    return r;
}

// A program on a pseudo-terminal: standard input, output and error are
// the terminal, which is also its controlling terminal.
class pty_child {
  public:
    explicit pty_child(std::vector<std::string> argv, const std::vector<std::string>& env = {}) {
        std::vector<char*> args = c_args(argv);
        std::vector<std::string> envs = env_with(env);
        std::vector<char*> envp = c_args(envs);
        pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            execve(args[0], args.data(), envp.data());
            _exit(127);
        }
    }
    ~pty_child() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            (void)wait_status(pid_);
        }
        if (master_ >= 0) close(master_);
    }
    pty_child(const pty_child&) = delete;
    pty_child& operator=(const pty_child&) = delete;

    bool started() const { return pid_ > 0 && master_ >= 0; }

    void send(const std::string& s) { (void)!write(master_, s.data(), s.size()); }

    // Reads until text has appeared after the last match; what came before
    // it (and it) is kept in seen().
    bool expect(const std::string& text, int timeout_s = 30) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
        for (;;) {
            const std::size_t at = buf_.find(text, pos_);
            if (at != std::string::npos) {
                last_ = buf_.substr(pos_, at + text.size() - pos_);
                pos_ = at + text.size();
                return true;
            }
            if (std::chrono::steady_clock::now() > deadline) return false;
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) continue;
            char b[4096];
            const ssize_t n = read(master_, b, sizeof b);
            if (n <= 0) return false;
            buf_.append(b, std::size_t(n));
        }
    }
    // The output up to and including the last text expected.
    const std::string& seen() const { return last_; }
    const std::string& all() const { return buf_; }

    // Waits for the end of the program: its status, or -1 after timeout_s.
    int wait_exit(int timeout_s = 30) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
        while (std::chrono::steady_clock::now() < deadline) {
            char b[4096];
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                const ssize_t n = read(master_, b, sizeof b);
                if (n > 0) buf_.append(b, std::size_t(n));
            }
            int st = 0;
            const pid_t w = waitpid(pid_, &st, WNOHANG);
            if (w == pid_) {
                reaped_ = true;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
        }
        return -1;
    }

  private:
    pid_t pid_ = -1;
    int master_ = -1;
    bool reaped_ = false;
    std::string buf_;
    std::size_t pos_ = 0;
    std::string last_;
};

} // namespace childproc
