// Type 5, the Kinemetrics/TrueTime receivers. Their kind is not
// configured: the driver asks in turn whether the clock is a GOES, a TL-3,
// an OMEGA, a TM/TMD/XL or a TCU-800 and recognises it by its answers, then
// sends that kind's set-up and takes the once-a-second time code all of
// them send ("ddd:hh:mm:ssQ"), a sample at each poll.
#include "refclock/refclock_true.h"

#include <fcntl.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>

#include "ntp_io.h"
#include "ntp_peer.h"
#include "quor/globals.h"
#include "quor/log_limit.h"
#include "quor/msyslog.h"
#include "quor/recvbuff.h"
#include "refclock/refclock_drivers.h"
#include "refclock/refclock_filter.h"
#include "refclock/refclock_lines.h"
#include "refclock/refclock_scan.h"

namespace {

// Turns the receiver's text lines into samples. true_receive takes a line, classify turns it into
// an event, and true_doevent hands the event to identify while the kind is unknown and to that
// kind's rules afterwards; these answer with commands and move the state. A poll only marks that a
// sample is wanted, and the next good time code delivers it and clears the mark. Polls that pass
// in silence raise Init, which moves the identification on or repeats the set-up. All of this
// works on the unit record, so true_begin has to attach it first.
constexpr int8_t TRUE_PRECISION = -10;
constexpr const char TRUE_DESCRIPTION[] = "Kinemetrics/TrueTime Receiver";
// Polls let pass since the last line before Init is raised: after a line the first poll counts 2
// to 1, the second 1 to 0, and the third and each later one raises Init until a line comes.
constexpr uint32_t SILENT_POLLS = 2;
// A wait of a second: the command after it goes out from the clock's
// action two timer ticks on, at least a whole second later.
constexpr uint32_t WAIT_TICKS = 2;

// The three name tables are indexed by enumerator value, so each has to keep the order of its
// enum. The sizes of the last two also set the size of event_lines.
constexpr const char* kind_names[] = {"unknown", "goes", "tm", "tcu", "omega", "tl3"};
constexpr const char* state_names[] = {"Base", "InqTM", "InqTCU", "InqOmega", "InqGOES", "InqTL3",
                                       "Init", "F18",   "F50",    "Start",    "Auto"};
constexpr const char* event_names[] = {"Init",      "Huh", "F18",  "F50",      "F51",
                                       "Satellite", "TL3", "Poll", "Location", "TS"};
constexpr int NUM_STATES = std::size(state_names);
constexpr int NUM_EVENTS = std::size(event_names);

template <typename E, std::size_t N> const char* name_of(E v, const char* const (&names)[N]) {
    // A negative value becomes a huge index here, so the one comparison below catches values off
    // either end.
    const auto i = static_cast<std::size_t>(static_cast<int>(v));
    return i < N ? names[i] : "?";
}

true_unit* unit_of(peer* p) {
    return p->procptr != nullptr ? static_cast<true_unit*>(p->procptr->driver_unit) : nullptr;
}

bool clock_status_logged() {
    return (ntp_syslogmask & NLOG_CLOCKSTATUS) != 0;
}

// The clock's lines drive these messages, so each kind is held to a line
// a minute; the state machine's own per state and event, so that one
// identification's steps all show.
struct event_limit : log_limit {
    constexpr event_limit() : log_limit("TRUE: clock event") {}
};
// One limit for each pair of state and event, shared by all units; the extra row and column take
// values outside the tables.
event_limit event_lines[NUM_STATES + 1][NUM_EVENTS + 1];
log_limit tl3_lines{"TRUE: TL3 line"};
log_limit tm_lines{"TRUE: TM/TMD/XL line"};
log_limit tcu_lines{"TRUE: TCU-800 line"};
log_limit fellthrough_lines{"TRUE: init fellthrough"};
log_limit unexpected_lines{"TRUE: state is unexpected"};
log_limit debug_file_lines{"TRUE: debug file"};

log_limit& event_line(true_state s, true_event e) {
    const int si = static_cast<int>(s), ei = static_cast<int>(e);
    return event_lines[si >= 0 && si < NUM_STATES ? si : NUM_STATES]
                      [ei >= 0 && ei < NUM_EVENTS ? ei : NUM_EVENTS];
}

// The debug file of flag2: made when a text comes with the flag set and no
// file open (never over an existing file or through a link), closed at the
// first text after the flag clears.
void true_debug(peer* p, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void true_debug(peer* p, const char* fmt, ...) {
    true_unit* up = unit_of(p);
    if (up == nullptr) return;
    if ((p->procptr->fudge_flags & CLK_FLAG2) == 0) {
        up->debug_file.reset();
        up->debug_failed = false;
        return;
    }
    if (!up->debug_file && !up->debug_failed) {
        char path[32];
        std::snprintf(path, sizeof path, "/tmp/true%d.debug", up->unit);
        const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        std::FILE* f = fd >= 0 ? fdopen(fd, "w") : nullptr;
        if (f == nullptr) {
            // Logged before the close, which could change the errno that %m prints.
            msyslog_limited(debug_file_lines, LOG_ERR, "TRUE: cannot create debug file %s: %m",
                            path);
            if (fd >= 0) close(fd);
            // Holds off further tries, which would otherwise come with every text, until flag2 is
            // cleared. A file left from an earlier use of the flag makes the open fail as well,
            // because of O_EXCL.
            up->debug_failed = true;
            return;
        }
        // Line buffering puts each finished line into the file at once, so the log can be followed
        // while the daemon runs.
        std::setvbuf(f, nullptr, _IOLBF, 0);
        up->debug_file.reset(f);
    }
    if (!up->debug_file) return;
    std::fprintf(up->debug_file.get(), "true%d: ", up->unit);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(up->debug_file.get(), fmt, ap);
    va_end(ap);
}

void true_send(peer* p, const char* cmd) {
    refclock_state* pp = p->procptr;
    // With flag1 set the driver only listens. The callers are not told, so their states move on as
    // if the command had gone out.
    if ((pp->fudge_flags & CLK_FLAG1) != 0) return;
    true_debug(p, "Send '%s'\n", cmd);
    const std::size_t len = std::strlen(cmd);
    // A short write counts as a failure, and the rest is not sent later. The polls counter
    // therefore counts commands written as well as the polls that true_poll adds.
    if (write(pp->io.fd, cmd, len) == static_cast<ssize_t>(len))
        ++pp->polls;
    else
        refclock_report(p, CEVNT_FAULT);
}

// The end of a wait: the command held for it goes out.
void true_after_wait(peer* p) {
    // Cleared first, so that the action runs once for each wait.
    p->procptr->action = nullptr;
    true_unit* up = unit_of(p);
    if (up == nullptr || up->pending == nullptr) return;
    const char* cmd = std::exchange(up->pending, nullptr);
    true_send(p, cmd);
}

// Sends cmd a second from now; the daemon goes on meanwhile.
void send_after_wait(peer* p, true_unit* up, const char* cmd) {
    // Only the pointer is kept, so cmd has to outlive the wait, as a string literal does. There is
    // one slot: a second call before the wait ends replaces the first command.
    up->pending = cmd;
    p->procptr->action = true_after_wait;
    p->procptr->action_time = static_cast<uint32_t>(current_time + WAIT_TICKS);
}

bool is_tm_banner(std::string_view line) {
    // The Mk III banner has to match to its end, while the XL one may carry more text. The leading
    // blank is part of both.
    return line == " TRUETIME Mk III" || line.starts_with(" TRUETIME XL");
}

// ---- identification ----

void fellthrough(const char* which) {
    msyslog_limited(fellthrough_lines, LOG_INFO, "TRUE: %s init fellthrough!", which);
}

// Tries the kinds in the order GOES, TL-3, OMEGA, TM, TCU. The state names the question now open;
// Init (silence) and Huh (the clock refused the command) both count as a no and send the next
// question. The right answer sets clock_kind, after which true_doevent no longer comes here.
void identify(peer* p, true_unit* up, true_event e) {
    using enum true_event;
    // take_time_code raises Poll for an unknown kind too; it answers no question, and in some
    // states it would be logged as a fellthrough.
    if (e == Poll) return;
    const bool asked_again = e == Init || e == Huh;
    switch (up->state) {
    case true_state::Base:
        if (e == Init) {
            true_send(p, "P\r");
            up->state = true_state::InqGOES;
        }
        break;
    case true_state::InqGOES:
        // A time code also counts as a no here: a GOES is recognised only by its position line,
        // which raises Satellite.
        if (asked_again || e == TS) {
            true_send(p, "ST0");
            up->state = true_state::InqTL3;
            send_after_wait(p, up, "QV");
        } else if (e == Satellite) {
            up->clock_kind = true_kind::goes;
            // The kind has to be set before this nested call. Init then reaches goes_rules and
            // starts the set-up; with the kind still unknown it would come back here and move on
            // to the TL-3 question.
            true_doevent(p, Init);
        }
        break;
    case true_state::InqTL3:
        if (asked_again) {
            up->state = true_state::InqOmega;
            true_send(p, "C\r");
        } else if (e == TL3) {
            up->clock_kind = true_kind::tl3;
            up->state = true_state::Auto;
            true_send(p, "ST1");
        } else if (e == TS) {
            // The time code is already running, so the clock goes straight to Auto and no command
            // is sent.
            up->clock_kind = true_kind::tl3;
            up->state = true_state::Auto;
        } else {
            fellthrough("TL3");
        }
        break;
    case true_state::InqOmega:
        if (asked_again) {
            up->state = true_state::InqTM;
            true_send(p, "F18\r");
        } else if (e == TS) {
            // The time code after the C command is the answer itself, so there is no set-up left
            // to run and no nested Init.
            up->clock_kind = true_kind::omega;
            up->state = true_state::Auto;
        }
        break;
    case true_state::InqTM:
        if (asked_again) {
            true_send(p, "PO\r");
            up->state = true_state::InqTCU;
        } else if (e == F18) {
            // The banner has answered F18. The nested Init makes tm_rules send F18 once more, and
            // the second banner then starts its chain of commands.
            up->clock_kind = true_kind::tm;
            true_doevent(p, Init);
        } else {
            fellthrough("TM/TMD");
        }
        break;
    case true_state::InqTCU:
        // The second's wait here has nothing after it: the next poll's
        // Init asks again from the start.
        if (asked_again) {
            up->state = true_state::Base;
        } else if (e == Location) {
            up->clock_kind = true_kind::tcu;
            true_doevent(p, Init);
        } else {
            fellthrough("TCU");
        }
        break;
    default:
        // The remaining states belong to the set-up of a known kind, so none is due while the kind
        // is unknown.
        msyslog_limited(unexpected_lines, LOG_INFO, "TRUE: state %s is unexpected!",
                        true_state_name(up->state));
        break;
    }
}

// ---- the kinds once known ----

// A time code: a clock set up (Start or Auto) runs on; one still being set
// up is told to stop what it does.
void time_code_in_setup(peer* p, true_unit* up) {
    if (up->state == true_state::Start || up->state == true_state::Auto)
        up->state = true_state::Auto;
    else
        true_send(p, "\x03\r");
}

void omega_rules(peer* p, true_unit* up, true_event e) {
    // Init comes back after silent polls, so a clock that has stopped sending gets its start
    // command again and returns to Start until the next time code.
    if (e == true_event::Init) {
        true_send(p, "C");
        up->state = true_state::Start;
    } else if (e == true_event::TS) {
        time_code_in_setup(p, up);
    }
}

void goes_rules(peer* p, true_unit* up, true_event e) {
    if (e == true_event::Init || e == true_event::Satellite) {
        true_send(p, "C");
        up->state = true_state::Start;
    } else if (e == true_event::Poll) {
        // Asks for the satellite position around each sample. The answer comes in as Satellite,
        // and the branch above then sends C and goes back to Start; the next time code makes it
        // Auto again.
        true_send(p, "P");
    }
}

void tm_rules(peer* p, true_unit* up, true_event e) {
    refclock_state* pp = p->procptr;
    // Each answer sends the next command: Init sends F18, the banner F50, the F50 line F51, and
    // the F51 line F08, which ends in Start. If an answer is lost, the chain stands still until
    // another event comes, at the latest the Init that silent polls raise.
    switch (e) {
    case true_event::Init:
        true_send(p, "F18\r");
        up->state = true_state::Init;
        break;
    case true_event::F18: {
        true_send(p, "F50\r");
        const std::string_view last(pp->a_lastcode, static_cast<std::size_t>(pp->lencode));
        if (is_tm_banner(last)) {
            if (clock_status_logged())
                msyslog_limited(tm_lines, LOG_INFO, "TM/TMD/XL: %s", pp->a_lastcode);
        } else {
            up->state = true_state::F18;
        }
        break;
    }
    case true_event::F50:
        true_send(p, "F51\r");
        up->state = true_state::F50;
        break;
    case true_event::F51:
        true_send(p, "F08\r");
        up->state = true_state::Start;
        break;
    case true_event::TS:
        time_code_in_setup(p, up);
        break;
    default:
        break;
    }
}

void tcu_rules(peer* p, true_unit* up, true_event e) {
    if (e == true_event::Init) {
        // The three commands go out in a row without waiting for answers; the next time code shows
        // that the clock runs and moves Start to Auto.
        true_send(p, "MD3\r");
        true_send(p, "TSU\r");
        true_send(p, "AU\r");
        up->state = true_state::Start;
    } else if (e == true_event::TS) {
        time_code_in_setup(p, up);
    }
}

void tl3_rules(peer* p, true_unit* up, true_event e) {
    if (e == true_event::Init)
        true_send(p, "ST1");
    else if (e == true_event::TS)
        up->state = true_state::Auto;
}

// ---- the clock's lines ----

bool char_at(std::string_view s, std::size_t i, char c) {
    return i < s.size() && s[i] == c;
}
bool sign_at(std::string_view s, std::size_t i) {
    return char_at(s, i, '+') || char_at(s, i, '-');
}

// "%5d%*c%3d%*c%3d": the satellite's longitude first.
std::optional<int> goes_longitude(std::string_view s) {
    // For example, 10512+012-034 gives 10512, with the two signs skipped as single characters. The
    // two later numbers are read only to prove the layout.
    std::size_t pos = 0;
    const auto longitude = scan_int(s, pos, 5);
    if (!longitude || pos >= s.size()) return std::nullopt;
    ++pos;
    if (!scan_int(s, pos, 3) || pos >= s.size()) return std::nullopt;
    ++pos;
    if (!scan_int(s, pos, 3)) return std::nullopt;
    return longitude;
}

// "%3d:%2d:%2d:%2d%c" into the clock's day, hour, minute and second; the
// quality character, or none when the line is no time code.
std::optional<char> time_code(std::string_view s, refclock_state* pp) {
    std::size_t pos = 0;
    int fields[4];
    for (int k = 0; k < 4; ++k) {
        if (k > 0) {
            if (!char_at(s, pos, ':')) return std::nullopt;
            ++pos;
        }
        const auto v = scan_int(s, pos, k == 0 ? 3 : 2);
        if (!v) return std::nullopt;
        fields[k] = *v;
    }
    // The clock's fields are written only once all four numbers and the quality character are
    // there, so a broken line leaves them as they were. 123:04:05:06> sets day 123 and 04:05:06
    // and returns the > character. Only the layout is checked here, not the ranges.
    if (pos >= s.size()) return std::nullopt;
    pp->day = fields[0];
    pp->hour = fields[1];
    pp->minute = fields[2];
    pp->second = fields[3];
    return s[pos];
}

void goes_position(peer* p, true_unit* up, int longitude) {
    refclock_state* pp = p->procptr;
    // Longitudes between 7000 and 14000 name a station, with 10000 as the divide: 7500 is east,
    // 10512 is west. Outside that range the station and the fudge times stay as they are.
    const bool known = longitude > 7000 && longitude < 14000;
    const uint32_t east = longitude < 10000 ? 1 : 0;
    if (known && east != up->station_east) {
        // The two times change places only when the station changes; a swap at every answer would
        // alternate them.
        std::swap(pp->fudgetime1, pp->fudgetime2);
        up->station_east = east;
    }
    true_debug(p, "GOES: station %s\n", !known ? "UNKNOWN" : east ? "EAST" : "WEST");
    // Raised for an unknown station as well, because the form of the line alone identifies a GOES
    // clock.
    true_doevent(p, true_event::Satellite);
}

void take_time_code(peer* p, true_unit* up, char quality) {
    refclock_state* pp = p->procptr;
    pp->leap = (quality == '#' || quality == '>' || quality == '?' || quality == 'X') ? LEAP_ALARM
                                                                                      : LEAP_NONE;
    // Every time code goes to the state machine, even when no poll waits for a sample, since
    // identification and set-up depend on it.
    true_doevent(p, true_event::TS);
    if (up->polled == 0) return;
    // The kind is read after TS, which may just have settled it: a clock recognised as an OMEGA by
    // this very code gets no Poll.
    if (up->clock_kind == true_kind::goes || up->clock_kind == true_kind::unknown)
        true_doevent(p, true_event::Poll);
    // A failure leaves polled set, so the next time code is tried for the same poll.
    if (!refclock_process(pp)) {
        refclock_report(p, CEVNT_BADTIME);
        return;
    }
    pp->last_ref = pp->last_rec;
    refclock_receive(p);
    refclock_report(p, CEVNT_NOMINAL);
    up->polled = 0;
}

// The line's classes in order, the first that matches wins. Each look at a
// character position asks the line's length first: past a short line's
// end the buffer still holds an older line's text.
void classify(peer* p, true_unit* up, std::string_view line) {
    refclock_state* pp = p->procptr;
    if (line.starts_with('?') || line == "ERROR 05 NO SUCH FUNCTION") {
        true_doevent(p, true_event::Huh);
        return;
    }
    // If the signs fit but the numbers do not, the line goes on to the later classes.
    if (sign_at(line, 5) && sign_at(line, 9)) {
        if (const auto longitude = goes_longitude(line)) {
            goes_position(p, up, *longitude);
            return;
        }
    }
    if (line.starts_with('F')) {
        std::size_t pos = 1;
        const auto n = scan_int(line, pos, 2);
        // Numbers from 1 to 79 other than 50 and 51 are known but unused, so they are not reported
        // as bad replies. F00 or F80 goes on to the tests below. The answer to F18 is the banner,
        // not an F line.
        if (n && *n >= 1 && *n <= 79) {
            if (*n == 50)
                true_doevent(p, true_event::F50);
            else if (*n == 51)
                true_doevent(p, true_event::F51);
            else
                true_debug(p, "got F%02d - ignoring\n", *n);
            return;
        }
    }
    if (line.starts_with("VER") && char_at(line, 6, '.')) {
        true_doevent(p, true_event::TL3);
        if (clock_status_logged()) msyslog_limited(tl3_lines, LOG_INFO, "TL3: %s", pp->a_lastcode);
        return;
    }
    if (is_tm_banner(line)) {
        true_doevent(p, true_event::F18);
        if (clock_status_logged())
            msyslog_limited(tm_lines, LOG_INFO, "TM/TMD/XL: %s", pp->a_lastcode);
        return;
    }
    // Only the letters at 0 and 9 and the plus at 18 are looked at; the numbers between them are
    // not read.
    if ((char_at(line, 0, 'N') || char_at(line, 0, 'S')) &&
        (char_at(line, 9, 'W') || char_at(line, 9, 'E')) && char_at(line, 18, '+')) {
        true_doevent(p, true_event::Location);
        if (clock_status_logged())
            msyslog_limited(tcu_lines, LOG_INFO, "TCU-800: %s", pp->a_lastcode);
        return;
    }
    if (char_at(line, 3, ':') && char_at(line, 6, ':') && char_at(line, 9, ':')) {
        if (const auto quality = time_code(line, pp)) {
            take_time_code(p, up, *quality);
            return;
        }
    }
    // An unrecognised line raises no event and leaves the state alone, yet true_receive has
    // already counted it as a sign of life.
    refclock_report(p, CEVNT_BADREPLY);
}

int true_start(int unit, peer* p) {
    // Room for /dev/true (9 characters), ten digits and the closing null: 20 in all.
    char device[20];
    std::snprintf(device, sizeof device, "/dev/true%d", unit);
    const int fd = refclock_open(device, B9600, LINE_CLK);
    if (fd <= 0) return 0;
    if (!refclock_add_line(p, fd, true_receive)) return 0;
    // Comes last because it sends its first commands at once, for which the line has to be open.
    true_begin(p, unit);
    return 1;
}

void true_shutdown(int /*unit*/, peer* p) {
    refclock_state* pp = p->procptr;
    if (pp->io.fd != -1) io_closeclock(&pp->io);
    // Drops a wait still running, so that its command is not sent to a closed line.
    pp->action = nullptr;
    delete unit_of(p);
    // unit_of now gives null, the sign by which the other functions leave a stopped clock alone.
    pp->driver_unit = nullptr;
}

void true_poll(int /*unit*/, peer* p) {
    true_unit* up = unit_of(p);
    if (up == nullptr) return;
    if (up->poll_countdown > 0) {
        --up->poll_countdown;
    } else {
        // For a known kind this repeats the set-up; for an unknown one it asks the next question.
        true_doevent(p, true_event::Init);
        refclock_report(p, CEVNT_TIMEOUT);
    }
    // Nothing is written for an ordinary poll, as the clock sends by itself; the mark makes the
    // next time code a sample.
    up->polled = 1;
    ++p->procptr->polls;
}

} // namespace

const char* true_kind_name(true_kind k) {
    return name_of(k, kind_names);
}
const char* true_state_name(true_state s) {
    return name_of(s, state_names);
}
const char* true_event_name(true_event e) {
    return name_of(e, event_names);
}

void true_begin(peer* p, int unit) {
    refclock_state* pp = p->procptr;
    auto* up = new true_unit{};
    up->unit = unit;
    // Attached before the first send, because true_doevent does nothing without the unit record.
    pp->driver_unit = up;
    p->precision = TRUE_PRECISION;
    pp->description = TRUE_DESCRIPTION;
    pp->refid = refclock_refid("TRUE");
    up->poll_countdown = SILENT_POLLS;
    true_send(p, "\x03\r");
    true_doevent(p, true_event::Init);
}

void true_receive(recvbuf* rb) {
    peer* p = rb->recv_peer;
    true_unit* up = p != nullptr ? unit_of(p) : nullptr;
    if (up == nullptr) return;
    refclock_state* pp = p->procptr;
    lfp stamp{};
    const int n = refclock_gtlin(rb, pp->a_lastcode, &stamp);
    // Such a line does not restart the countdown, so a clock that sends nothing else still counts
    // as silent.
    if (n == 0) return;
    pp->lencode = n;
    pp->last_rec = stamp;
    true_debug(p, "receive(%s) [%d]\n", pp->a_lastcode, n);
    up->poll_countdown = SILENT_POLLS;
    refclock_clockstats(p, pp->a_lastcode);
    classify(p, up, std::string_view(pp->a_lastcode, static_cast<std::size_t>(n)));
}

void true_doevent(peer* p, true_event e) {
    true_unit* up = unit_of(p);
    if (up == nullptr) return;
    // The names are taken before the rules run, so the messages show the state the event met, not
    // the one it led to.
    const char* kind = true_kind_name(up->clock_kind);
    const char* state = true_state_name(up->state);
    const char* event = true_event_name(e);
    // TS comes every second and is kept out of the system log; the debug file still gets it.
    if (e != true_event::TS && clock_status_logged())
        msyslog_limited(event_line(up->state, e), LOG_INFO, "TRUE: clock %s, state %s, event %s",
                        kind, state, event);
    true_debug(p, "clock %s, state %s, event %s\n", kind, state, event);
    switch (up->clock_kind) {
    case true_kind::unknown:
        identify(p, up, e);
        break;
    case true_kind::goes:
        // On Init both sets of rules send C. Satellite and Poll are handled only by the GOES
        // rules, TS only by the OMEGA's.
        goes_rules(p, up, e);
        omega_rules(p, up, e); // a GOES clock follows the OMEGA's rules as well
        break;
    case true_kind::omega:
        omega_rules(p, up, e);
        break;
    case true_kind::tm:
        tm_rules(p, up, e);
        break;
    case true_kind::tcu:
        tcu_rules(p, up, e);
        break;
    case true_kind::tl3:
        tl3_rules(p, up, e);
        break;
    }
}

// The last entry, the timer, is empty: the driver's one-second wait runs through the clock's
// action instead.
const refclock_driver refclock_true{true_start, true_shutdown, true_poll, nullptr,
                                    nullptr,    nullptr,       nullptr};
