// The telephone modem fakemodem plays, apart from its pty: a Hayes modem
// that echoes what it reads (until a command turns that off with E0),
// answers its commands "OK", and dials a number to a scripted outcome: a
// busy line, no carrier, silence, or "CONNECT 9600" and a service's time
// codes, one at each whole second, rendered for that second. On a direct
// line (no modem) each "T" starts the codes. A drop of DTR hangs up.
//
// Times are seconds of the system clock; what the modem writes back and
// what it notes for its log are taken after each call.
#pragma once

#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fixture_template.h"

namespace rckit {

struct modem_outcome {
    enum class kind { busy, no_carrier, silent, connect };
    kind what = kind::no_carrier;
    send_template code; // connect: the code sent each second
};

// "busy", "no-carrier", "silent", or the name of a template of the
// service's code (which connects); none for another name.
std::optional<modem_outcome> parse_outcome(std::string_view name, const template_table& codes);

class modem_sim {
  public:
    struct settings {
        // What each number gives; one nobody scripted gives no carrier.
        std::map<std::string, modem_outcome, std::less<>> numbers;
        std::optional<send_template> direct; // a direct line: the code each "T" starts
        int codes = 25;                      // codes a call (or a "T") gives at most
    };
    struct note {
        double at;
        std::string text;
    };

    // How long a dialled number takes to answer.
    static constexpr double ANSWER_DELAY = 1.0;
    // The longest command line; a longer one is refused.
    static constexpr std::size_t MAX_COMMAND = 256;

    explicit modem_sim(settings s) : set_(std::move(s)) {}

    // Octets read from the driver at t.
    void read(std::string_view octets, double t);
    // DTR as the modem shim logged it at t.
    void dtr(int level, double t);
    // Runs what has fallen due by t.
    void run(double t);
    // When something falls due next (infinity: nothing).
    double next_due() const;

    // What to write to the line, and the notes, since the last take.
    std::string take_output();
    std::vector<note> take_notes();

    bool echoing() const { return echo_; }

  private:
    enum class phase { command, dialling, online };

    void command(std::string_view line, double t);
    void dial(std::string_view number, double t);
    void start_codes(const send_template& code, double t);
    void result(const char* text) { out_ += std::string("\r\n") + text + "\r\n"; }
    void say(double t, std::string text) { notes_.push_back({t, std::move(text)}); }

    settings set_;
    phase phase_ = phase::command;
    bool echo_ = true;
    std::string line_;
    bool overlong_ = false;
    int dtr_ = 0;
    const modem_outcome* dialled_ = nullptr;
    send_template code_;
    double due_ = std::numeric_limits<double>::infinity();
    int left_ = 0;
    int sent_ = 0;
    std::string out_;
    std::vector<note> notes_;
};

} // namespace rckit
