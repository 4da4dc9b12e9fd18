// Reading the modem shim's log ("1800000012.250000 /dev/pts/3 RTS 1 DTR 0",
// a line for each change of RTS or DTR) as it grows, and the file of the
// input lines the shim shows for a pty ("DSR 1 DCD 0").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rckit {

struct modem_log_line {
    int64_t sec = 0;
    long nsec = 0;
    std::string device;
    int rts = 0;
    int dtr = 0;
};

// One line without its newline; none when it is not of that form.
std::optional<modem_log_line> parse_modem_log_line(std::string_view line);

// Takes the log's text as it is appended and hands out whole lines: a
// line still being written waits for its end. A line longer than any the
// shim writes is dropped.
class modem_log_lines {
  public:
    void feed(std::string_view text);
    std::optional<std::string> next();

  private:
    std::string pending_;
    std::size_t used_ = 0;
    bool skipping_ = false; // inside a line that was too long
};

// Follows the shim's log from where it ends when started (what is there
// is of earlier runs) as it grows: the lines it logs for one pty. A log
// not there yet is read from its start once it is.
class modem_log_follower {
  public:
    modem_log_follower() = default;
    ~modem_log_follower();
    modem_log_follower(const modem_log_follower&) = delete;
    modem_log_follower& operator=(const modem_log_follower&) = delete;

    // No path (empty): nothing to follow.
    void start(const std::string& path);
    bool active() const { return !path_.empty(); }
    // The lines logged for device since the last call, in their order.
    std::vector<modem_log_line> next(const std::string& device);

  private:
    std::string path_;
    int fd_ = -1;
    modem_log_lines lines_;
};

// The input lines of a pty as the shim shows them: DSR and DCD.
struct modem_inputs {
    int dsr = 0;
    int dcd = 0;
};
std::string format_modem_inputs(const modem_inputs& in);
std::optional<modem_inputs> parse_modem_inputs(std::string_view text);
// Writes the inputs file whole (a temporary file renamed over it).
bool write_modem_inputs(const std::string& path, const modem_inputs& in);

} // namespace rckit
