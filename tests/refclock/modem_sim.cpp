// The modem fakemodem plays.
#include "modem_sim.h"

#include <cmath>
#include <cstdint>

namespace rckit {

namespace {

// Plays a modem as a machine of three phases: command, dialling and online. read() gathers command
// lines and carries them out, dial() and start_codes() set the time due_, and run() does what has
// fallen due by the time it is given. Output and notes only collect in out_ and notes_ until the
// caller takes them, so it has to take both after each call and wake again at next_due(). With a
// direct line the commands are bypassed and a "T" goes straight to start_codes().
char upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
bool letter(char c) {
    return upper(c) >= 'A' && upper(c) <= 'Z';
}
bool digit(char c) {
    return c >= '0' && c <= '9';
}
// What a line of dialling characters alone holds: the number, dialled as
// ATD would.
bool dial_string(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789*#,+-() ") == std::string_view::npos;
}

const char* kind_name(modem_outcome::kind k) {
    switch (k) {
    case modem_outcome::kind::busy:
        return "busy";
    case modem_outcome::kind::silent:
        return "silent";
    case modem_outcome::kind::connect:
        return "connect";
    case modem_outcome::kind::no_carrier:
        break;
    }
    return "no-carrier";
}

} // namespace

// The three fixed names are tested first, so a template called "busy", "silent" or "no-carrier"
// cannot be selected.
std::optional<modem_outcome> parse_outcome(std::string_view name, const template_table& codes) {
    modem_outcome o;
    if (name == "busy") {
        o.what = modem_outcome::kind::busy;
    } else if (name == "no-carrier") {
        o.what = modem_outcome::kind::no_carrier;
    } else if (name == "silent") {
        o.what = modem_outcome::kind::silent;
    } else if (const auto it = codes.find(name); it != codes.end()) {
        o.what = modem_outcome::kind::connect;
        o.code = it->second;
    } else {
        return std::nullopt;
    }
    return o;
}

void modem_sim::read(std::string_view octets, double t) {
    for (const char c : octets) {
        if (set_.direct) {
            // A "T" that arrives while codes are running starts the count afresh.
            if (c == 'T') start_codes(*set_.direct, t);
            continue;
        }
        // On line the octets are the driver's (its echo of the marks);
        // while dialling a real modem would give up, this one goes on.
        if (phase_ != phase::command) continue;
        // The echo precedes the command's execution, so "ATE0" and its carriage return are still
        // echoed in full.
        if (echo_) out_ += c;
        if (c == '\r') {
            if (overlong_)
                result("ERROR");
            else
                command(line_, t);
            // Cleared only now because command() works on a view of line_. After a dial the phase
            // has changed, and the remaining octets of this read are ignored.
            line_.clear();
            overlong_ = false;
        } else if (c != '\n') {
            if (line_.size() < MAX_COMMAND)
                line_ += c;
            else
                overlong_ = true;
        }
    }
}

// Takes one line without its carriage return. "ATE0DT555" notes the echo as off, then reaches D,
// applies the echo and passes "T555" to dial(). A bare "AT" gives OK, a blank line gives nothing.
void modem_sim::command(std::string_view line, double t) {
    while (!line.empty() && line.front() == ' ')
        line.remove_prefix(1);
    if (line.empty()) return;
    if (line.size() < 2 || upper(line[0]) != 'A' || upper(line[1]) != 'T') {
        if (dial_string(line))
            dial(line, t);
        else
            result("ERROR");
        return;
    }
    // Commands of a letter (or & and a letter) and their digits; D dials
    // the rest of the line. Only the echo (E0 off, E1 on) is kept; it
    // changes once the line is done, as it has been echoed already.
    bool echo = echo_;
    std::size_t i = 2;
    while (i < line.size()) {
        char c = upper(line[i]);
        if (c == ' ') {
            ++i;
            continue;
        }
        if (c == 'D') {
            echo_ = echo;
            dial(line.substr(i + 1), t);
            return;
        }
        const bool amp = c == '&';
        // The letter after & replaces c, but amp keeps "&E0" from being taken for the echo
        // command. An & at the end of the line is an error.
        if (amp && ++i < line.size()) c = upper(line[i]);
        if (i >= line.size() || !letter(c)) {
            // Returning here discards the pending echo change: "ATE0?" leaves the echo as it was.
            result("ERROR");
            return;
        }
        const std::size_t from = ++i;
        while (i < line.size() && digit(line[i]))
            ++i;
        const std::string_view value = line.substr(from, i - from);
        // An E without digits counts as E0.
        if (!amp && c == 'E') echo = !(value.empty() || value == "0");
    }
    echo_ = echo;
    result("OK");
}

void modem_sim::dial(std::string_view number, double t) {
    while (!number.empty() &&
           (number.front() == ' ' || upper(number.front()) == 'T' || upper(number.front()) == 'P'))
        number.remove_prefix(1);
    // The number is looked up exactly as spelled, so "555-1234" does not find an entry for
    // "5551234".
    const auto it = set_.numbers.find(number);
    // Points into set_.numbers, which must therefore not change while a call is being dialled.
    dialled_ = it == set_.numbers.end() ? nullptr : &it->second;
    const modem_outcome::kind k =
        dialled_ == nullptr ? modem_outcome::kind::no_carrier : dialled_->what;
    say(t, "dial " + std::string(number) + ": " + kind_name(k));
    phase_ = phase::dialling;
    // A silent call never falls due; it stays in the dialling phase until DTR drops.
    due_ = k == modem_outcome::kind::silent ? std::numeric_limits<double>::infinity()
                                            : t + ANSWER_DELAY;
}

void modem_sim::start_codes(const send_template& code, double t) {
    code_ = code;
    phase_ = phase::online;
    left_ = set_.codes;
    sent_ = 0;
    // The first whole second strictly after t: 12.25 and 12.0 both give 13.
    due_ = std::floor(t) + 1;
}

void modem_sim::run(double t) {
    if (phase_ == phase::dialling && t >= due_) {
        // Back to the command phase first; only a connect leaves it again, through start_codes(),
        // whose first code is due after t and so is not sent in this same call.
        phase_ = phase::command;
        due_ = std::numeric_limits<double>::infinity();
        switch (dialled_ == nullptr ? modem_outcome::kind::no_carrier : dialled_->what) {
        case modem_outcome::kind::busy:
            result("BUSY");
            break;
        case modem_outcome::kind::connect:
            result("CONNECT 9600");
            start_codes(dialled_->code, t);
            break;
        default:
            result("NO CARRIER");
            break;
        }
    }
    if (phase_ == phase::online && t >= due_) {
        // The code of the second it is due at; a late wake skips seconds
        // rather than sending them together.
        out_ += code_.render(static_cast<int64_t>(due_), 0);
        ++sent_;
        say(t, "code " + std::to_string(sent_));
        // With due_ at 13 and a wake at 15.4, the code for 13 is sent and the next is due at
        // max(14, 16) = 16; 14 and 15 are skipped.
        due_ = std::max(due_ + 1, std::floor(t) + 1);
        if (--left_ <= 0) {
            say(t, "end of codes");
            phase_ = phase::command;
            due_ = std::numeric_limits<double>::infinity();
            if (!set_.direct) result("NO CARRIER"); // the service hangs up
        }
    }
}

void modem_sim::dtr(int level, double t) {
    if (level == dtr_) return;
    dtr_ = level;
    say(t, "dtr " + std::to_string(level));
    // Only a change to 0 during a call hangs up. dtr_ starts at 0, so a first report of 0 is no
    // change. The hang-up sends no "NO CARRIER", and codes on a direct line carry on.
    if (level != 0 || set_.direct || phase_ == phase::command) return;
    say(t, "hang up");
    phase_ = phase::command;
    due_ = std::numeric_limits<double>::infinity();
}

double modem_sim::next_due() const {
    return due_;
}

std::string modem_sim::take_output() {
    // The swap hands over the text and leaves out_ empty, so nothing is taken twice.
    std::string out;
    out.swap(out_);
    return out;
}

std::vector<modem_sim::note> modem_sim::take_notes() {
    std::vector<note> out;
    out.swap(notes_);
    return out;
}

} // namespace rckit
