// Reading ptyplay's fixtures.
#include "ptyplay_fixture.h"

#include <charconv>
#include <cstdio>
#include <ctime>

namespace rckit {

namespace {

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

std::optional<fixture> parse_fixture(std::string_view text, std::string* why) {
    fixture f;
    bool have_start = false;
    int lineno = 0;
    const auto fail = [&](const char* fault) {
        if (why != nullptr) *why = "line " + std::to_string(lineno) + ": " + fault;
        return std::nullopt;
    };
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        ++lineno;
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty() || line[0] == '#') continue;
        const auto [word, rest] = split(line);
        if (word == "start") {
            const auto s = parse_start(rest);
            if (!s) return fail("start wants YYYY-MM-DDTHH:MM:SSZ");
            f.start = *s;
            have_start = true;
            continue;
        }
        if (!have_start) return fail("the fixture must name its start first");
        fixture_step step{};
        if (word == "at") {
            const auto [when, what] = split(rest);
            const auto at = parse_seconds(when);
            if (!at) return fail("at wants seconds");
            step.at = *at;
            const auto [verb, bytes] = split(what);
            if (verb == "send") {
                const auto b = unescape(bytes);
                if (!b) return fail("broken escape");
                step.what = fixture_step::kind::send;
                step.bytes = *b;
            } else if (verb == "end" && bytes.empty()) {
                step.what = fixture_step::kind::end;
            } else {
                return fail("at wants send or end");
            }
        } else if (word == "expect") {
            const auto b = unescape(rest);
            if (!b || b->empty()) return fail("expect wants octets");
            step.what = fixture_step::kind::expect;
            step.bytes = *b;
        } else if (word == "pps") {
            const auto at = parse_seconds(rest);
            if (!at) return fail("pps wants seconds");
            step.what = fixture_step::kind::pps;
            step.at = *at;
        } else {
            return fail("unknown step");
        }
        f.steps.push_back(step);
    }
    if (!have_start) return fail("no start");
    return f;
}

} // namespace rckit
