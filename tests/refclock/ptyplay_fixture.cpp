// Reading ptyplay's fixtures.
#include "ptyplay_fixture.h"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

namespace rckit {

namespace {

constexpr std::size_t MAX_INCLUDE_SIZE = 1 << 20;

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<int64_t> parse_start(std::string_view s) {
    int y, mo, d, h, mi, sec;
    char z = 0;
    const std::string text(s);
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &sec, &z) !=
            7 ||
        z != 'Z' || text.size() != 20)
        return std::nullopt;
    tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = sec;
    return static_cast<int64_t>(timegm(&t));
}

std::optional<double> parse_seconds(std::string_view s) {
    double v = 0;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || p != s.data() + s.size() || v < 0) return std::nullopt;
    return v;
}

// The first word and the rest after one blank.
std::pair<std::string_view, std::string_view> split(std::string_view s) {
    const std::size_t sp = s.find(' ');
    if (sp == std::string_view::npos) return {s, {}};
    return {s.substr(0, sp), s.substr(sp + 1)};
}

} // namespace

std::optional<std::string> unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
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
            if (i + 2 >= text.size()) return std::nullopt;
            const int hi = hex_digit(text[i + 1]);
            const int lo = hex_digit(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out += static_cast<char>(hi * 16 + lo);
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
        const auto u = static_cast<unsigned char>(c);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (u < 0x20 || u > 0x7e) {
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

constexpr int MAX_INCLUDE_DEPTH = 8;

bool said(std::string* why, const std::string& fault) {
    *why = fault;
    return false;
}

class fixture_parser {
  public:
    fixture_parser(std::string* why, const include_reader& reader) : why_(why), reader_(reader) {}

    std::optional<fixture> run(std::string_view text, const std::string& file) {
        if (!parse(text, file, "", 0)) return std::nullopt;
        if (!have_start_) {
            fault("", 0, "no start");
            return std::nullopt;
        }
        return f_;
    }

  private:
    std::string* why_;
    const include_reader& reader_;
    fixture f_;
    bool have_start_ = false;
    template_table defined_;
    int zone_ = 0;

    bool fault(const std::string& where, int lineno, const std::string& what) {
        if (why_ != nullptr)
            *why_ =
                (where.empty() ? "" : where + " ") + "line " + std::to_string(lineno) + ": " + what;
        return false;
    }

    // The template of a send on this line, in the zone in force.
    std::optional<send_template> reply(std::string_view text, std::string* fault_text) {
        auto t = parse_template(text, defined_, fault_text);
        if (!t) return std::nullopt;
        if (!t->marks_checksums()) {
            *fault_text = "checksum without mark";
            return std::nullopt;
        }
        t->zone_minutes = zone_;
        return t;
    }

    // One file's lines; where is "" for the fixture itself, else the
    // included file's path (only defines, includes and zones there).
    bool parse(std::string_view text, const std::string& file, const std::string& where,
               int depth) {
        int lineno = 0;
        while (!text.empty()) {
            const std::size_t nl = text.find('\n');
            std::string_view line = text.substr(0, nl);
            text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
            ++lineno;
            if (line.ends_with('\r')) line.remove_suffix(1);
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
        if (word == "define") {
            const auto [name, body] = split(rest);
            if (!template_name_ok(name)) return said(why, "define wants a name and a template");
            if (defined_.contains(name)) return said(why, std::string(name) + " defined twice");
            auto t = parse_template(body, defined_, why);
            if (!t) return false;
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
            } else {
                return said(why, "at wants send or end");
            }
        } else if (word == "expect") {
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

    bool include(std::string_view name, const std::string& from, int depth, std::string* why) {
        if (name.empty()) return said(why, "include wants a file");
        if (!reader_) return said(why, "include " + std::string(name) + ": no files here");
        if (depth >= MAX_INCLUDE_DEPTH)
            return said(why, "includes nested deeper than " + std::to_string(MAX_INCLUDE_DEPTH));
        std::string path;
        std::string text;
        if (!reader_(std::string(name), from, &path, &text))
            return said(why, "include " + std::string(name) + ": " + text);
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
    return fixture_parser(why, reader).run(text, file);
}

include_reader file_include_reader(const std::string& templates_dir) {
    return [templates_dir](const std::string& name, const std::string& from, std::string* path,
                           std::string* text) {
        std::vector<std::string> tries;
        if (name.starts_with('/')) {
            tries.push_back(name);
        } else {
            const std::size_t slash = from.rfind('/');
            tries.push_back(slash == std::string::npos ? name : from.substr(0, slash + 1) + name);
            if (!templates_dir.empty()) tries.push_back(templates_dir + "/" + name);
        }
        for (const std::string& t : tries) {
            std::ifstream in(t, std::ios::binary);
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
