// The modem shim's log and inputs files.
#include "modem_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>

namespace rckit {

namespace {

// Reads the shim's log as it grows and keeps its inputs file. The follower reads the log in
// chunks, feeds them to modem_log_lines, takes whole lines back out and parses each. The helpers
// number, word and bit cut what they matched off the front of the view and leave the view alone on
// failure, so a parser can chain them with || and stop at the first mismatch.
constexpr std::size_t MAX_LINE = 256;

template <typename T> bool number(std::string_view* s, T* v) {
    const auto [p, ec] = std::from_chars(s->data(), s->data() + s->size(), *v);
    if (ec != std::errc{} || p == s->data()) return false;
    s->remove_prefix(static_cast<std::size_t>(p - s->data()));
    return true;
}

bool word(std::string_view* s, std::string_view w) {
    if (!s->starts_with(w)) return false;
    s->remove_prefix(w.size());
    return true;
}

bool bit(std::string_view* s, int* v) {
    if (s->empty() || ((*s)[0] != '0' && (*s)[0] != '1')) return false;
    *v = (*s)[0] - '0';
    s->remove_prefix(1);
    return true;
}

} // namespace

std::optional<modem_log_line> parse_modem_log_line(std::string_view s) {
    modem_log_line l;
    std::string_view frac;
    if (!number(&s, &l.sec) || !word(&s, ".")) return std::nullopt;
    const std::size_t digits = s.find_first_not_of("0123456789");
    // npos means the text ends within the fraction, so no device follows; more than nine digits
    // would be finer than a nanosecond.
    if (digits == 0 || digits == std::string_view::npos || digits > 9) return std::nullopt;
    long f = 0;
    frac = s.substr(0, digits);
    for (const char c : frac)
        f = f * 10 + (c - '0');
    // Scales the fraction to nanoseconds: "250000" has six digits, so three more factors of ten
    // give 250000000.
    for (std::size_t i = digits; i < 9; ++i)
        f *= 10;
    l.nsec = f;
    s.remove_prefix(digits);
    if (!word(&s, " ")) return std::nullopt;
    const std::size_t sp = s.find(' ');
    if (sp == 0 || sp == std::string_view::npos) return std::nullopt;
    l.device = std::string(s.substr(0, sp));
    // The space after the device stays in the view, as the " RTS " matched next begins with it.
    s.remove_prefix(sp);
    if (!word(&s, " RTS ") || !bit(&s, &l.rts) || !word(&s, " DTR ") || !bit(&s, &l.dtr) ||
        !s.empty())
        return std::nullopt;
    return l;
}

void modem_log_lines::feed(std::string_view text) {
    // Lines already handed out are erased here, once per feed, rather than at each line; until
    // then used_ marks where the unread text starts.
    if (used_ > 0) {
        pending_.erase(0, used_);
        used_ = 0;
    }
    pending_ += text;
}

std::optional<std::string> modem_log_lines::next() {
    for (;;) {
        const std::size_t nl = pending_.find('\n', used_);
        if (nl == std::string::npos) {
            // The start of an overlong line is given up at once, so pending_ does not grow while
            // its newline is awaited.
            if (pending_.size() - used_ > MAX_LINE) { // no such line: wait for its end unkept
                skipping_ = true;
                used_ = pending_.size();
            }
            return std::nullopt;
        }
        std::string line = pending_.substr(used_, nl - used_);
        used_ = nl + 1;
        // Drops either the tail of a line whose start was given up, or a long line that arrived
        // complete.
        if (skipping_ || line.size() > MAX_LINE) {
            skipping_ = false;
            continue;
        }
        return line;
    }
}

modem_log_follower::~modem_log_follower() {
    if (fd_ >= 0) close(fd_);
}

void modem_log_follower::start(const std::string& path) {
    path_ = path;
    if (path_.empty()) return;
    fd_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // When this open fails, next() opens the log later without seeking, and so reads it from its
    // start.
    if (fd_ >= 0) lseek(fd_, 0, SEEK_END);
}

std::vector<modem_log_line> modem_log_follower::next(const std::string& device) {
    std::vector<modem_log_line> out;
    if (path_.empty()) return out;
    if (fd_ < 0) {
        fd_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) return out;
    }
    char buf[1024];
    // The descriptor stays open between calls, so its offset marks what has been read.
    for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;)
        lines_.feed({buf, static_cast<std::size_t>(n)});
    // Lines of other devices are consumed as well, so a later call for another device does not
    // find them.
    while (const auto text = lines_.next()) {
        auto l = parse_modem_log_line(*text);
        if (l && l->device == device) out.push_back(std::move(*l));
    }
    return out;
}

std::string format_modem_inputs(const modem_inputs& in) {
    char text[32];
    std::snprintf(text, sizeof text, "DSR %d DCD %d\n", in.dsr ? 1 : 0, in.dcd ? 1 : 0);
    return text;
}

std::optional<modem_inputs> parse_modem_inputs(std::string_view s) {
    modem_inputs in;
    if (!word(&s, "DSR ") || !bit(&s, &in.dsr) || !word(&s, " DCD ") || !bit(&s, &in.dcd))
        return std::nullopt;
    // One closing newline is accepted, since format_modem_inputs writes it; other trailing text is
    // refused.
    if (!s.empty() && s != "\n") return std::nullopt;
    return in;
}

bool write_modem_inputs(const std::string& path, const modem_inputs& in) {
    const std::string tmp = path + ".new";
    const std::string text = format_modem_inputs(in);
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    // A short write counts as failure and prevents the rename, so the old inputs file stays in
    // place.
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return written && rename(tmp.c_str(), path.c_str()) == 0;
}

} // namespace rckit
