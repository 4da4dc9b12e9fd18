// Reading ptyplay's fixtures.
#include "ptyplay_fixture.h"

#include <sys/ioctl.h>

#include <charconv>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

namespace rckit {

namespace {

// 1048576 octets; file_include_reader compares a file's size with this after reading it whole, and
// a file of exactly this size passes.
constexpr std::size_t MAX_INCLUDE_SIZE = 1 << 20;

// Gives 0 to 15, or -1 for anything else, which unescape tests by sign.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<int64_t> parse_start(std::string_view s) {
    int y, mo, d, h, mi, sec;
    char z = 0;
    // sscanf needs a terminating NUL, which a view into the fixture's text does not have.
    const std::string text(s);
    // The widths in the format are upper limits, so the length test is what turns away
    // 2027-1-15T08:00:00Z (19 characters) and anything written after the Z.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &sec, &z) !=
            7 ||
        z != 'Z' || text.size() != 20)
        return std::nullopt;
    tm t{};
    // tm counts years from 1900 and months from 0, so 2027-01 is stored as 127 and 0.
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = sec;
    // timegm reads the fields as UTC, so the result does not depend on the time zone of the
    // machine; mktime would apply the local one.
    return static_cast<int64_t>(timegm(&t));
}

// Seconds from 0 up to some 30 years, so that every moment stays in range.
std::optional<double> parse_seconds(std::string_view s) {
    double v = 0;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole word must be used up, so "1.5s" fails. from_chars also reads "nan" and "inf"; the
    // range is written as a negated test because every comparison with NaN is false, which makes
    // this form reject it.
    if (ec != std::errc{} || p != s.data() + s.size() || !(v >= 0 && v <= 1e9)) return std::nullopt;
    return v;
}

// The first word and the rest after one blank.
std::pair<std::string_view, std::string_view> split(std::string_view s) {
    const std::size_t sp = s.find(' ');
    if (sp == std::string_view::npos) return {s, {}};
    // Just one blank is dropped: "at 1.5 send x" gives "at" and "1.5 send x", while a second blank
    // stays at the head of the rest. Both parts are views into the caller's text.
    return {s.substr(0, sp), s.substr(sp + 1)};
}

// SPEED FRAME MODE [vmin N] [vtime N], FRAME as 8N1.
bool parse_line_settings(std::string_view text, line_settings* out) {
    // Everything is collected here and copied to *out at the end, so *out is untouched when the
    // text is refused.
    line_settings l;
    l.text = std::string(text);
    auto [speed, rest] = split(text);
    long v = 0;
    const auto [p, ec] = std::from_chars(speed.data(), speed.data() + speed.size(), v);
    if (ec != std::errc{} || p != speed.data() + speed.size() || v <= 0 || v > 4000000)
        return false;
    l.speed = v;
    const auto [frame, more] = split(rest);
    // The length is tested first, which makes the three index reads valid. 8N1 passes as a digit 5
    // to 8, one of N, O or E, and a 1 or 2.
    if (frame.size() != 3 || frame[0] < '5' || frame[0] > '8' ||
        std::string_view("NOE").find(frame[1]) == std::string_view::npos ||
        (frame[2] != '1' && frame[2] != '2'))
        return false;
    l.data_bits = frame[0] - '0';
    l.parity = frame[1];
    l.stop_bits = frame[2] - '0';
    auto [mode, tail] = split(more);
    if (mode != "raw" && mode != "canonical") return false;
    l.raw = mode == "raw";
    // Each pass takes a key and its number: "vmin 1 vtime 0" sets vmin to 1 and leaves "vtime 0"
    // for the second pass. The order of the two keys is free.
    while (!tail.empty()) {
        const auto [key, after] = split(tail);
        const auto [num, next] = split(after);
        int n = 0;
        const auto [q, e] = std::from_chars(num.data(), num.data() + num.size(), n);
        if (e != std::errc{} || q != num.data() + num.size() || num.empty() || n < 0 || n > 255)
            return false;
        // A value still at -1 has not been given yet, so a second vmin or vtime falls through to
        // the refusal below, as an unknown key does.
        if (key == "vmin" && l.vmin < 0) {
            l.vmin = n;
        } else if (key == "vtime" && l.vtime < 0) {
            l.vtime = n;
        } else {
            return false;
        }
        tail = next;
    }
    *out = l;
    return true;
}

} // namespace

std::optional<std::string> unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        // Steps onto the character after the backslash; a backslash that ends the text has none,
        // and the whole text is refused.
        if (++i >= text.size()) return std::nullopt;
        switch (text[i]) {
        case 'r':
            out += '\r';
            break;
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case '\\':
            out += '\\';
            break;
        case 'x': {
            // i stands on the x here, so both digits exist only if i + 2 is still inside the text.
            // \x1f becomes 1 * 16 + 15 = 31.
            if (i + 2 >= text.size()) return std::nullopt;
            const int hi = hex_digit(text[i + 1]);
            const int lo = hex_digit(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out += static_cast<char>(hi * 16 + lo);
            // Leaves i on the second digit; the loop's own increment then moves past it.
            i += 2;
            break;
        }
        default:
            return std::nullopt;
        }
    }
    return out;
}

std::string escape(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) {
        // Where char is signed, an octet from 0x80 up is negative and would print as more than two
        // hex digits; the unsigned value keeps the range test and the %02x right.
        const auto u = static_cast<unsigned char>(c);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            // A tab has no short form here and comes out as \x09, which unescape reads back to the
            // same octet.
            out += "\\n";
        } else if (u < 0x20 || u > 0x7e) {
            // Room for the backslash, the x, two digits and the NUL.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", u);
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

namespace {

// The outermost text has depth 0, so included files may sit at depths 1 to 8. This is what ends a
// file that includes itself.
constexpr int MAX_INCLUDE_DEPTH = 8;
// Counted over the whole parse, repeats included. Depth alone would not bound the work: eight
// levels of files that each include the next one twice already make 510 reads.
constexpr int MAX_INCLUDES = 64;
// All the templates of a fixture together, so that defines copying each
// other stay small.
constexpr std::size_t MAX_TEMPLATES_SIZE = std::size_t{1} << 22;

// Lets a caller store the reason and fail in one return statement. It writes through why
// unchecked; the parser's methods pass it the address of a string local to parse().
bool said(std::string* why, const std::string& fault) {
    *why = fault;
    return false;
}

// One object serves one parse, since its state only builds up. parse() cuts the text into lines
// and parse_line() acts on each; an include calls parse() again on the same object, so templates,
// zone and limits are shared with the included file, and a zone set there stays in force after it.
// Reasons travel up through the why pointers to parse(), where fault() adds the place and hands
// them to the caller.
class fixture_parser {
  public:
    fixture_parser(std::string* why, const include_reader& reader) : why_(why), reader_(reader) {}

    std::optional<fixture> run(std::string_view text, const std::string& file) {
        // An empty where marks the outermost text, the one place where start, steps and rules are
        // accepted.
        if (!parse(text, file, "", 0)) return std::nullopt;
        if (!have_start_) {
            fault("", 0, "no start");
            return std::nullopt;
        }
        return f_;
    }

    // A file of defines, includes and zones alone.
    std::optional<template_table> run_templates(std::string_view text, const std::string& file) {
        // where must not be empty, or parse_line() would accept steps; "templates" fills in for a
        // missing name and heads the messages.
        if (!parse(text, file, file.empty() ? "templates" : file, 0)) return std::nullopt;
        return defined_;
    }

  private:
    // The caller's string; may be null, and fault() then only returns false.
    std::string* why_;
    // A reference, so the reader must outlive the parser; parse_fixture and parse_templates use
    // the parser within a single expression.
    const include_reader& reader_;
    fixture f_;
    bool have_start_ = false;
    template_table defined_;
    // Minutes, as the latest zone line set them; 0 until one is read.
    int zone_ = 0;
    int includes_ = 0;
    std::size_t templates_size_ = 0;

    // Counts a template against the fixture's budget.
    bool budget(const send_template& t, std::string* why) {
        // Defines and sends both count, each with its own max_size(), so a define used by three
        // sends is charged once for itself and again within each send. A total of exactly 4194304
        // still passes.
        templates_size_ += t.max_size();
        if (templates_size_ <= MAX_TEMPLATES_SIZE) return true;
        return said(why, "the templates render longer than " + std::to_string(MAX_TEMPLATES_SIZE) +
                             " octets in all");
    }

    bool fault(const std::string& where, int lineno, const std::string& what) {
        if (why_ != nullptr)
            *why_ =
                (where.empty() ? "" : where + " ") + "line " + std::to_string(lineno) + ": " + what;
        return false;
    }

    // The template of a send on this line, in the zone in force.
    std::optional<send_template> reply(std::string_view text, std::string* fault_text) {
        // Only templates defined above this line are known to it, so a define must come before the
        // send that uses it.
        auto t = parse_template(text, defined_, fault_text);
        if (!t) return std::nullopt;
        if (!t->marks_checksums()) {
            *fault_text = "checksum without mark";
            return std::nullopt;
        }
        // The zone at the send's line wins over the one at the define: a template defined before
        // "zone -05:00" and sent after it gets -05:00.
        t->zone_minutes = zone_;
        if (!budget(*t, fault_text)) return std::nullopt;
        return t;
    }

    // One file's lines; where is "" for the fixture itself, else the
    // included file's path (only defines, includes and zones there).
    bool parse(std::string_view text, const std::string& file, const std::string& where,
               int depth) {
        // Starts afresh in each call, so a fault in an included file carries that file's own line
        // number.
        int lineno = 0;
        while (!text.empty()) {
            const std::size_t nl = text.find('\n');
            std::string_view line = text.substr(0, nl);
            // The last line may lack a newline; the whole remainder is then removed, which ends
            // the loop.
            text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
            ++lineno;
            // With CRLF line ends the carriage return would otherwise become part of the last word
            // or of the octets to send.
            if (line.ends_with('\r')) line.remove_suffix(1);
            // Skipped lines are already counted, so the numbers match the file. The # must be the
            // first character of the line.
            if (line.empty() || line[0] == '#') continue;
            std::string why;
            if (!parse_line(line, file, where, depth, lineno, &why))
                return why.empty() ? false : fault(where, lineno, why);
        }
        return true;
    }

    // False with the fault in *why, or with *why empty when an included
    // file's fault is already said.
    bool parse_line(std::string_view line, const std::string& file, const std::string& where,
                    int depth, int lineno, std::string* why) {
        const auto [word, rest] = split(line);
        // The order of the tests sets what is allowed where: define, zone and include work in any
        // file and before the start, the next check stops included files, and steps and rules need
        // a start above them.
        if (word == "define") {
            const auto [name, body] = split(rest);
            if (!template_name_ok(name)) return said(why, "define wants a name and a template");
            // The table is shared across includes, so including a file that has a define twice is
            // a fault too.
            if (defined_.contains(name)) return said(why, std::string(name) + " defined twice");
            auto t = parse_template(body, defined_, why);
            if (!t || !budget(*t, why)) return false;
            t->zone_minutes = zone_; // a send sets its own; a template file's reader takes this
            defined_.emplace(std::string(name), *t);
            return true;
        }
        if (word == "zone") {
            if (!parse_zone(rest, &zone_)) return said(why, "zone wants +HH:MM or -HH:MM");
            return true;
        }
        if (word == "include") return include(rest, file, depth, why);
        if (!where.empty()) return said(why, "an included file holds defines, includes and zones");
        if (word == "start") {
            const auto s = parse_start(rest);
            if (!s) return said(why, "start wants YYYY-MM-DDTHH:MM:SSZ");
            f_.start = *s;
            have_start_ = true;
            return true;
        }
        if (!have_start_) return said(why, "the fixture must name its start first");
        // The braces matter: what has no default of its own. Each branch that reaches the push
        // below sets it.
        fixture_step step{};
        step.line = lineno;
        if (word == "at") {
            const auto [when, what] = split(rest);
            const auto at = parse_seconds(when);
            if (!at) return said(why, "at wants seconds");
            step.at = *at;
            const auto [verb, bytes] = split(what);
            if (verb == "send") {
                auto t = reply(bytes, why);
                if (!t) return false;
                step.what = fixture_step::kind::send;
                step.reply = *t;
            } else if (verb == "end" && bytes.empty()) {
                step.what = fixture_step::kind::end;
            } else if (verb == "close" && bytes.empty()) {
                step.what = fixture_step::kind::close;
            } else if (verb == "dsr" || verb == "dcd") {
                if (bytes != "0" && bytes != "1")
                    return said(why, std::string(verb) + " wants 0 or 1");
                step.what = fixture_step::kind::modem_input;
                step.modem_bit = verb == "dsr" ? TIOCM_DSR : TIOCM_CD;
                step.level = bytes == "1" ? 1 : 0;
            } else {
                return said(why, "at wants send, end, close, dsr or dcd");
            }
        } else if (word == "on") {
            // A rule has no place in the sequence of steps; rule() stores it in f_.rules, and the
            // step begun here is dropped.
            return rule(rest, lineno, why);
        } else if (word == "expect" && rest == "rts") {
            step.what = fixture_step::kind::expect_rts;
        } else if (word == "expect" && rest.starts_with("line ")) {
            if (!parse_line_settings(rest.substr(5), &step.line_wanted))
                return said(why, "expect line wants SPEED 8N1 raw|canonical [vmin N] [vtime N]");
            step.what = fixture_step::kind::expect_line;
        } else if (word == "expect") {
            // The rest of the line is taken whole, blanks included: "expect a b" waits for three
            // octets.
            const auto b = unescape(rest);
            if (!b || b->empty()) return said(why, "expect wants octets");
            step.what = fixture_step::kind::expect;
            step.bytes = *b;
        } else if (word == "pps") {
            const auto at = parse_seconds(rest);
            if (!at) return said(why, "pps wants seconds");
            step.what = fixture_step::kind::pps;
            step.at = *at;
        } else {
            return said(why, "unknown step");
        }
        f_.steps.push_back(step);
        return true;
    }

    // on BYTES|rts rise|rts fall|dtr rise|dtr fall send TEMPLATE [after S]
    bool rule(std::string_view text, int lineno, std::string* why) {
        fixture_rule r;
        r.line = lineno;
        // The trigger ends at the first blank, so a blank among its octets must be written \x20.
        // The words rts and dtr are taken as line names; as octets they need an escape, as in
        // \x72ts.
        auto [what, rest] = split(text);
        if (what == "rts" || what == "dtr") {
            const auto [edge, more] = split(rest);
            if (edge != "rise" && edge != "fall")
                return said(why, "on " + std::string(what) + " wants rise or fall");
            const bool rise = edge == "rise";
            r.on = what == "rts"
                       ? (rise ? fixture_rule::trigger::rts_rise : fixture_rule::trigger::rts_fall)
                       : (rise ? fixture_rule::trigger::dtr_rise : fixture_rule::trigger::dtr_fall);
            rest = more;
        } else {
            const auto b = unescape(what);
            if (!b || b->empty()) return said(why, "on wants octets, rts or dtr");
            // r.on keeps its default, trigger::bytes.
            r.bytes = *b;
        }
        const auto [verb, body] = split(rest);
        if (verb != "send") return said(why, "on wants send");
        std::string_view tpl = body;
        // Searches from the end, so the word may also occur inside the template. In "{rmc} after
        // 0.1" it is found at 5, the seconds begin at 5 + 7 = 12 and the template is the first 5
        // characters. If no valid seconds follow, nothing is cut: "go after all" is sent as it
        // stands.
        const std::size_t a = tpl.rfind(" after ");
        if (a != std::string_view::npos) {
            const auto after = parse_seconds(tpl.substr(a + 7));
            if (after) {
                r.after = *after;
                tpl = tpl.substr(0, a);
            }
        }
        auto t = reply(tpl, why);
        if (!t) return false;
        r.reply = *t;
        f_.rules.push_back(r);
        return true;
    }

    bool include(std::string_view name, const std::string& from, int depth, std::string* why) {
        if (name.empty()) return said(why, "include wants a file");
        // A default-constructed std::function tests false, which is how a caller without a reader
        // arrives here.
        if (!reader_) return said(why, "include " + std::string(name) + ": no files here");
        if (++includes_ > MAX_INCLUDES)
            return said(why, "more than " + std::to_string(MAX_INCLUDES) + " includes");
        if (depth >= MAX_INCLUDE_DEPTH)
            return said(why, "includes nested deeper than " + std::to_string(MAX_INCLUDE_DEPTH));
        std::string path;
        // Holds the file's contents on success and the reader's reason on failure.
        std::string text;
        if (!reader_(std::string(name), from, &path, &text))
            return said(why, "include " + std::string(name) + ": " + text);
        // The path serves as file, so nested includes are looked up from it, and as where, which
        // names it in messages and bars steps. The reader must therefore give a path that is not
        // empty.
        if (!parse(text, path, path, depth + 1)) {
            why->clear(); // said by the included file's line
            return false;
        }
        return true;
    }
};

} // namespace

std::optional<fixture> parse_fixture(std::string_view text, std::string* why,
                                     const include_reader& reader, const std::string& file) {
    // *why is written only on failure and keeps its old content otherwise.
    return fixture_parser(why, reader).run(text, file);
}

std::optional<template_table> parse_templates(std::string_view text, std::string* why,
                                              const include_reader& reader,
                                              const std::string& file) {
    return fixture_parser(why, reader).run_templates(text, file);
}

include_reader file_include_reader(const std::string& templates_dir) {
    // The folder is captured by copy because the returned reader outlives this call.
    return [templates_dir](const std::string& name, const std::string& from, std::string* path,
                           std::string* text) {
        std::vector<std::string> tries;
        if (name.starts_with('/')) {
            tries.push_back(name);
        } else {
            const std::size_t slash = from.rfind('/');
            // The slash is kept: from "a/b.txt" the name "nmea.tpl" gives "a/nmea.tpl". Without a
            // slash in from, the name is tried relative to the working directory.
            tries.push_back(slash == std::string::npos ? name : from.substr(0, slash + 1) + name);
            if (!templates_dir.empty()) tries.push_back(templates_dir + "/" + name);
        }
        for (const std::string& t : tries) {
            std::ifstream in(t, std::ios::binary);
            // The first candidate that opens decides; if it is too long, the search ends there and
            // the templates folder is not tried.
            if (!in) continue;
            std::stringstream ss;
            ss << in.rdbuf();
            if (ss.str().size() > MAX_INCLUDE_SIZE) {
                *text = "longer than " + std::to_string(MAX_INCLUDE_SIZE) + " octets";
                return false;
            }
            *path = t;
            *text = ss.str();
            return true;
        }
        *text = "no such file";
        return false;
    };
}

} // namespace rckit
