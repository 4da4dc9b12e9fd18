// The blocking worker's processes and channels: forking the child, reading
// and writing whole messages, cleaning up after a child, sleeping and
// waking it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "isc/assertions.h"
#include "quor/clock_iface.h"
#include "quor/globals.h"
#include "quor/msyslog.h"
#include "quor/ntp_worker.h"
#include "quor/signals.h"
#include "quor/utilities.h"
#include "worker_internal.h"

// Starts worker child processes and carries framed messages between parent and child over two
// one-way channels, one for requests and one for answers. Sending a request forks the child if its
// slot has no request channel; the child then runs its service loop in run_child and never returns
// to the caller. Closing the request channel is how the parent tells a child to exit, and
// cleanup_after_child later empties the slot for reuse. SIGHUP wakes a sleeping child; it is
// blocked at other times, so that a wake-up is kept until the next sleep.
time_t (*worker_time_fn)() = worker_real_time;
unsigned int (*worker_sleep_fn)(unsigned int seconds) = worker_real_sleep;
// Any nonzero result from this function makes pipe_socketpair fall back to pipe().
int (*worker_socketpair_fn)(int domain, int type, int protocol, int fds[2]) = socketpair;

namespace {

// A message part-way through that stops arriving for this long means the
// other end is stuck or broken.
constexpr int kStallMillis = 5000;

// Set in a signal handler and read in worker_sleep's loop, hence the volatile sig_atomic_t.
volatile sig_atomic_t worker_sighup_received = 0;
bool atexit_registered = false;

void worker_sighup(int /*sig*/) {
    worker_sighup_received = 1;
}

void send_worker_home_atexit() {
    // A forked child inherits the atexit registration, so its own exit gets here too; it must
    // leave the other children's slots alone.
    if (worker_process) return;
    for (size_t i = 0; i < blocking_children_alloc; ++i)
        if (blocking_children[i] != nullptr) req_child_exit(blocking_children[i]);
}

// A socket pair of local stream sockets, or a pipe when there is none:
// fds[0] is the reading end, fds[1] the writing end.
int pipe_socketpair(int fds[2], bool* is_pipe) {
    if ((*worker_socketpair_fn)(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
        *is_pipe = false;
        return 0;
    }
    *is_pipe = true;
    return pipe(fds);
}

void flush_logs() {
    if (syslog_file != nullptr) std::fflush(syslog_file);
    std::fflush(stdout);
    std::fflush(stderr);
}

// Runs before the descriptors are closed in bulk, so that no FILE is left holding a number that
// may since belong to something else. The standard streams stay open.
void close_log_file_in_child() {
    if (syslog_file != nullptr && syslog_file != stderr && syslog_file != stdout) {
        std::fclose(syslog_file);
        syslog_file = nullptr;
        syslogit = 1;
    }
}

// Closes the descriptors first .. last; in one call where the kernel has
// close_range, else one by one up to the descriptor limit (a limit of many
// thousands makes that loop the slow part of starting a child).
void close_span(int first, int last) {
    // An empty span is normal: two kept descriptors that are neighbours have nothing between them.
    if (first > last) return;
    if (close_range(static_cast<unsigned>(first), static_cast<unsigned>(last), 0) == 0) return;
    const long open_max = sysconf(_SC_OPEN_MAX);
    for (long fd = first; fd <= last && fd < open_max; ++fd)
        close(static_cast<int>(fd));
}

// Every descriptor from `from` up except the two kept.
void close_range_except(int from, int keep_a, int keep_b) {
    const int lo = std::min(keep_a, keep_b);
    const int hi = std::max(keep_a, keep_b);
    close_span(from, lo - 1);
    close_span(std::max(from, lo + 1), hi - 1);
    close_span(std::max(from, hi + 1), INT_MAX);
}

// Works on the child's own copy of the slot, so the two ends stored here stay -1 in the parent's
// copy. hup_blocked must contain SIGHUP.
[[noreturn]] void run_child(blocking_child* c, int req_read, int resp_write,
                            const sigset_t& hup_blocked) {
    c->pid = getpid();
    worker_process = 1;
    INSIST(-1 == c->req_read_pipe);
    INSIST(-1 == c->resp_write_pipe);
    c->req_read_pipe = req_read;
    c->resp_write_pipe = resp_write;
    kill_asyncio(0);
    // Lets syslog give up its descriptor before the bulk close takes the number away from under
    // it.
    closelog();
    close_log_file_in_child();
    // Besides saving descriptors, this drops inherited copies of other children's request
    // channels; while such a copy stayed open, that child would not see end of file when the
    // parent closed its end.
    close_range_except(3, req_read, resp_write);
    signal_no_reset(SIGPOLL, SIG_DFL);
    // SIGHUP stays blocked except while the child sleeps, so a wake-up that
    // arrives early shortens the next sleep instead of being lost.
    struct sigaction sa {};
    // Must be in place before the first sleep unblocks SIGHUP, whose default action would end the
    // child.
    sa.sa_handler = worker_sighup;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGHUP, &sa, nullptr);
    sigprocmask(SIG_SETMASK, &hup_blocked, nullptr);
    init_logging("ntp_intres", 0, 0);
    setup_logfile(nullptr);
    blocking_child_common(c);
    flush_logs();
    std::exit(0);
}

} // namespace

time_t worker_real_time() {
    return clock_time();
}

// Returns the seconds still to sleep, 0 when the time has run out. Only whole seconds are
// compared: a 10 second sleep cut short when the clock has gone from 100 to 103 returns 7. The
// monotonic clock keeps steps of the system time out of the count.
unsigned int worker_real_sleep(unsigned int seconds) {
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    sigset_t unblocked;
    sigprocmask(SIG_SETMASK, nullptr, &unblocked);
    sigdelset(&unblocked, SIGHUP);
    const timespec wait{static_cast<time_t>(seconds), 0};
    // ppoll swaps the mask and starts waiting in one atomic step, so a SIGHUP already pending ends
    // the wait at once; unblocking it first and then sleeping would leave a gap in which the
    // signal could be used up.
    if (ppoll(nullptr, 0, &wait, &unblocked) == 0) return 0;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const time_t spent = now.tv_sec - start.tv_sec;
    // The comparison comes first because the unsigned subtraction would wrap if more time had
    // passed than was asked for.
    return spent >= static_cast<time_t>(seconds) ? 0 : seconds - static_cast<unsigned>(spent);
}

chan_read read_exactly(int fd, std::span<uint8_t> buf, bool may_be_empty, size_t* got, int* err) {
    size_t done = 0;
    *err = 0;
    while (done < buf.size()) {
        const ssize_t n = read(fd, buf.data() + done, buf.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        *got = done;
        // End of file part-way through leaves err at 0, which is how the callers tell a short read
        // from a failed one.
        if (n == 0) return done == 0 ? chan_read::eof : chan_read::broken;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            *err = errno;
            return chan_read::broken;
        }
        if (done == 0 && may_be_empty) return chan_read::nothing;
        // Reached on a non-blocking descriptor with nothing to read. The stall limit applies to
        // each wait, not to the whole message, so a slow sender that keeps delivering is not cut
        // off.
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, kStallMillis) <= 0) {
            *err = ETIMEDOUT;
            return chan_read::broken;
        }
    }
    *got = done;
    return chan_read::ok;
}

namespace {

// A pipe whose reader has gone raises SIGPIPE, which would end the program:
// keep it blocked for the write and take back the one the write raised.
class sigpipe_held {
  public:
    sigpipe_held() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigprocmask(SIG_BLOCK, &pipe_, &saved_);
    }
    ~sigpipe_held() {
        // sigtimedwait sets errno when no signal is left, yet the callers of write_fully decide by
        // the errno of the failed write.
        const int saved_errno = errno;
        // A pending SIGPIPE is taken back before the old mask returns; otherwise unblocking would
        // deliver it.
        if (raised_) {
            const timespec zero{0, 0};
            while (sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
            }
        }
        sigprocmask(SIG_SETMASK, &saved_, nullptr);
        errno = saved_errno;
    }
    sigpipe_held(const sigpipe_held&) = delete;
    sigpipe_held& operator=(const sigpipe_held&) = delete;
    void raised() { raised_ = true; }

  private:
    sigset_t pipe_;
    sigset_t saved_;
    bool raised_ = false;
};

} // namespace

int write_fully(int fd, std::span<const uint8_t> buf, bool ispipe) {
    // Filled for pipes alone, since sockets have MSG_NOSIGNAL. Its destructor runs on each way
    // out, after the result is settled.
    std::optional<sigpipe_held> held;
    if (ispipe) held.emplace();
    size_t done = 0;
    while (done < buf.size()) {
        const ssize_t n = ispipe ? write(fd, buf.data() + done, buf.size() - done)
                                 : send(fd, buf.data() + done, buf.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // A write of 0 octets sets no errno, so one is supplied for callers that report it.
            if (n == 0) errno = EIO;
            if (errno == EPIPE && held) held->raised();
            return -1;
        }
    }
    return 0;
}

// Fills the slot with the parent's two ends and starts the child on the other two. Failure to make
// the channels or to fork ends the program.
void fork_blocking_child(blocking_child* c) {
    int req[2];
    int resp[2];
    bool was_pipe = false;
    bool is_pipe = false;
    if (pipe_socketpair(req, &was_pipe) != 0 || pipe_socketpair(resp, &is_pipe) != 0) {
        msyslog(LOG_ERR, "unable to create worker pipes: %m");
        std::exit(1);
    }
    // The slot has one ispipe flag for both channels, so they must be of the same kind.
    INSIST(was_pipe == is_pipe);
    // A child told to exit but not yet seen gone still holds the slot's
    // answer channel: let it go first.
    if (c->resp_read_pipe != -1) cleanup_after_child(c);
    // move_fd may close the original number, so from here on the parent's ends are used through
    // the slot, not through req[1] and resp[0].
    c->req_write_pipe = move_fd(req[1]);
    c->resp_read_pipe = move_fd(resp[0]);
    c->ispipe = is_pipe;
    if (!atexit_registered) {
        atexit_registered = true;
        std::atexit(send_worker_home_atexit);
    }
    // The child gets a copy of any unwritten stdio buffers and would print the same text a second
    // time.
    flush_logs();
    // With SIGCHLD ignored, a child that ends leaves no zombie and needs no wait call.
    signal_no_reset(SIGCHLD, SIG_IGN);

    sigset_t hup;
    sigset_t saved;
    sigemptyset(&hup);
    sigaddset(&hup, SIGHUP);
    // Blocked before the fork so that the child is born with it blocked: a wake-up sent before its
    // handler is installed stays pending. The parent gets its old mask back below.
    sigprocmask(SIG_BLOCK, &hup, &saved);
    const pid_t pid = fork();
    if (pid == -1) {
        msyslog(LOG_ERR, "unable to fork worker: %m");
        std::exit(1);
    }
    if (pid == 0) {
        sigset_t child_mask = saved;
        sigaddset(&child_mask, SIGHUP);
        close(c->req_write_pipe);
        close(c->resp_read_pipe);
        c->req_write_pipe = -1;
        c->resp_read_pipe = -1;
        run_child(c, req[0], resp[1], child_mask);
    }
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    if (debug >= 1) mprintf("forked worker child (pid %d)\n", static_cast<int>(pid));
    c->pid = pid;
    c->reusable = 0;
    // The parent must drop the child's ends: its own copy of resp[1] would hide the child's death,
    // as no end of file would come, and its copy of req[0] would keep writes from failing with
    // EPIPE.
    close(req[0]);
    close(resp[1]);
    if (addremove_io_fd != nullptr) (*addremove_io_fd)(c->resp_read_pipe, c->ispipe, 0);
}

// False tells the caller that the child has gone and the request was not fully written; other
// write errors end the program.
bool send_blocking_req_internal(blocking_child* c, const pending_request& req) {
    // Strictly greater, as the child insists on at least one octet after the header.
    REQUIRE(req.msg.size() > sizeof(blocking_header));
    blocking_header hdr;
    std::memcpy(&hdr, req.msg.data(), sizeof hdr);
    REQUIRE(BLOCKING_REQ_MAGIC == hdr.magic_sig);
    if (c->req_write_pipe == -1) {
        fork_blocking_child(c);
        INSIST(-1 != c->req_write_pipe);
    }
    if (write_fully(c->req_write_pipe, req.msg, c->ispipe) == 0) return true;
    if (errno == EPIPE || errno == ECONNRESET) return false;
    msyslog(LOG_ERR, "send_blocking_req_internal: pipe write: %m");
    std::exit(1);
}

chan_read receive_blocking_req_internal(blocking_child* c, std::vector<uint8_t>* msg) {
    blocking_header hdr{};
    std::span<uint8_t> hbuf(reinterpret_cast<uint8_t*>(&hdr), sizeof hdr);
    size_t got = 0;
    int err = 0;
    chan_read rc = read_exactly(c->req_read_pipe, hbuf, false, &got, &err);
    // The normal end of a child: the parent closed the request channel between two messages.
    if (rc == chan_read::eof) {
        if (debug >= 4)
            mprintf("parent closed request pipe, child %d terminating\n", static_cast<int>(c->pid));
        return rc;
    }
    if (rc != chan_read::ok) {
        errno = err;
        if (err != 0)
            msyslog(LOG_ERR, "receive_blocking_req_internal: pipe read %m");
        else
            msyslog(LOG_ERR, "receive_blocking_req_internal: short header read %d of %lu",
                    static_cast<int>(got), static_cast<unsigned long>(sizeof hdr));
        return chan_read::broken;
    }
    // octets counts the header as well, so the body is octets less the header size. The check
    // comes before the resize and keeps that subtraction from reaching zero or wrapping; the
    // largest accepted message is 4095 octets.
    INSIST(sizeof(hdr) < hdr.octets && hdr.octets < 4 * 1024);
    msg->resize(hdr.octets);
    std::memcpy(msg->data(), &hdr, sizeof hdr);
    const std::span<uint8_t> body = std::span<uint8_t>(*msg).subspan(sizeof hdr);
    rc = read_exactly(c->req_read_pipe, body, false, &got, &err);
    if (rc != chan_read::ok) {
        errno = err;
        if (err != 0)
            msyslog(LOG_ERR, "receive_blocking_req_internal: pipe data read %m");
        else
            msyslog(LOG_ERR, "receive_blocking_req_internal: short read %d of %ld",
                    static_cast<int>(got), static_cast<long>(body.size()));
        return chan_read::broken;
    }
    if (BLOCKING_REQ_MAGIC != hdr.magic_sig) {
        msyslog(LOG_ERR, "receive_blocking_req_internal: packet header mismatch (0x%x)",
                hdr.magic_sig);
        return chan_read::broken;
    }
    return chan_read::ok;
}

int send_blocking_resp_internal(blocking_child* c, std::span<const uint8_t> msg) {
    if (write_fully(c->resp_write_pipe, msg, c->ispipe) == 0) return 0;
    if (debug >= 1) mprintf("send_blocking_resp_internal: pipe write %m\n");
    return -1;
}

// On ok, msg holds header and body in one block. Apart from nothing and eof, each failure is
// returned as broken, leaving the parent running.
chan_read receive_blocking_resp_internal(blocking_child* c, std::vector<uint8_t>* msg) {
    blocking_header hdr{};
    std::span<uint8_t> hbuf(reinterpret_cast<uint8_t*>(&hdr), sizeof hdr);
    size_t got = 0;
    int err = 0;
    // Only the header may be absent without error; once it has arrived, the body has to follow
    // within the stall limit.
    chan_read rc = read_exactly(c->resp_read_pipe, hbuf, true, &got, &err);
    if (rc == chan_read::nothing || rc == chan_read::eof) return rc;
    if (rc != chan_read::ok) {
        errno = err;
        if (debug >= 1) {
            if (err != 0)
                mprintf("receive_blocking_resp_internal: pipe read %m\n");
            else
                mprintf("receive_blocking_resp_internal: short header read %d of %lu\n",
                        static_cast<int>(got), static_cast<unsigned long>(sizeof hdr));
        }
        return chan_read::broken;
    }
    if (BLOCKING_RESP_MAGIC != hdr.magic_sig) {
        if (debug >= 1)
            mprintf("receive_blocking_resp_internal: header mismatch (0x%x)\n", hdr.magic_sig);
        return chan_read::broken;
    }
    // The child is not trusted with the parent's memory: a length outside
    // the limits is a broken child, not a reason to stop the program.
    if (!(sizeof(hdr) < hdr.octets && hdr.octets < BLOCKING_RESP_LIMIT)) {
        msyslog(LOG_ERR, "receive_blocking_resp_internal: answer length %u out of range",
                hdr.octets);
        return chan_read::broken;
    }
    msg->resize(hdr.octets);
    std::memcpy(msg->data(), &hdr, sizeof hdr);
    const std::span<uint8_t> body = std::span<uint8_t>(*msg).subspan(sizeof hdr);
    rc = read_exactly(c->resp_read_pipe, body, false, &got, &err);
    if (rc != chan_read::ok) {
        errno = err;
        if (debug >= 1) {
            if (err != 0)
                mprintf("receive_blocking_resp_internal: pipe data read %m\n");
            else
                mprintf("receive_blocking_resp_internal: short read %d of %ld\n",
                        static_cast<int>(got), static_cast<long>(body.size()));
        }
        return chan_read::broken;
    }
    return chan_read::ok;
}

// For the parent's side only: the child's ends must be -1 here. It also accepts a slot whose
// request channel req_child_exit has already closed.
void cleanup_after_child(blocking_child* c) {
    if (c->req_write_pipe != -1) {
        close(c->req_write_pipe);
        c->req_write_pipe = -1;
    }
    if (c->resp_read_pipe != -1) {
        // Called before the close, while the number still refers to this channel; once closed, it
        // could be given to another file.
        if (addremove_io_fd != nullptr) (*addremove_io_fd)(c->resp_read_pipe, c->ispipe, 1);
        close(c->resp_read_pipe);
        c->resp_read_pipe = -1;
    }
    c->pid = 0;
    c->resp_context = nullptr;
    INSIST(-1 == c->req_read_pipe);
    INSIST(-1 == c->resp_write_pipe);
    c->reusable = 1;
}

// Closes just the request channel, so answers already on their way can still be read; the child
// finds end of file at its next request read. Returns -1 when the channel was closed before.
int req_child_exit(blocking_child* c) {
    if (c->req_write_pipe == -1) return -1;
    close(c->req_write_pipe);
    c->req_write_pipe = -1;
    return 0;
}

void interrupt_worker_sleep() {
    for (size_t i = 0; i < blocking_children_alloc; ++i) {
        blocking_child* c = blocking_children[i];
        // Pid 0 must be skipped, since kill would then signal the parent's whole process group.
        if (c == nullptr || c->pid == 0 || c->reusable) continue;
        if (kill(c->pid, SIGHUP) != 0)
            msyslog(LOG_ERR, "Unable to signal HUP to wake child pid %d: %m",
                    static_cast<int>(c->pid));
    }
}

// Returns -1 when woken by SIGHUP and 0 when the time ran out. A zero or negative time does not
// sleep at all, and a pending SIGHUP then waits for the next real sleep.
int worker_sleep(blocking_child* /*c*/, time_t seconds) {
    unsigned int left = seconds > 0 ? static_cast<unsigned int>(seconds) : 0;
    // Other signals also end the wait early, so the loop goes on with the rest: 10 seconds
    // interrupted after 4 continue with 6.
    while (left > 0 && !worker_sighup_received)
        left = (*worker_sleep_fn)(left);
    if (!worker_sighup_received) return 0;
    // Cleared so that one wake-up ends one sleep and not the following ones.
    worker_sighup_received = 0;
    if (debug >= 1) mprintf("worker SIGHUP with %us left to sleep", left);
    return -1;
}

// Descriptors 0 to 2 are closed too when they lie below keep_fd.
void close_all_except(int keep_fd) {
    for (int fd = 0; fd < keep_fd; ++fd)
        close(fd);
    close_all_beyond(keep_fd);
}

void close_all_beyond(int keep_fd) {
    close_span(keep_fd + 1, INT_MAX);
}
