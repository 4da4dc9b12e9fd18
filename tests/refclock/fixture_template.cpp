// Parsing and rendering ptyplay's reply templates.
#include "fixture_template.h"

#include <array>
#include <cstdio>
#include <ctime>

namespace rckit {

namespace {

// A field's place in the table below is its identity: pieces store that index, and moment::digits
// switches on it, so both must change together.
struct field_def {
    std::string_view name;
    int width;
};
// The fields by index; each renders as exactly width digits.
constexpr std::array<field_def, 11> fields{{{"year", 4},
                                            {"yy", 2},
                                            {"doy", 3},
                                            {"month", 2},
                                            {"day", 2},
                                            {"hour", 2},
                                            {"minute", 2},
                                            {"second", 2},
                                            {"tenths", 1},
                                            {"hundredths", 2},
                                            {"ms", 3}}};

// The words in braces that are not time fields. mark and stop bound the octets a checksum covers;
// the others insert the xor or the sum of those octets, as two hex digits or as one raw octet.
constexpr std::array<std::pair<std::string_view, send_template::piece::kind>, 6> marks{
    {{"mark", send_template::piece::kind::mark},
     {"stop", send_template::piece::kind::stop},
     {"xor:hex", send_template::piece::kind::xor_hex},
     {"xor:octet", send_template::piece::kind::xor_octet},
     {"sum:hex", send_template::piece::kind::sum_hex},
     {"sum:octet", send_template::piece::kind::sum_octet}}};

// The -1 is no error by itself: braced() goes on to the marks and the defined templates, while
// bcd() refuses the name.
int field_index(std::string_view name) {
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].name == name) return static_cast<int>(i);
    return -1;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The octets a piece adds when rendered. Since fields have fixed widths, the size is known before
// any time is, which lets the parser enforce MAX_RENDERED. It must agree with what render()
// appends for each kind.
std::size_t piece_size(const send_template::piece& p) {
    using kind = send_template::piece::kind;
    switch (p.what) {
    case kind::octets:
        return p.octets.size();
    case kind::field:
        return static_cast<std::size_t>(fields[static_cast<std::size_t>(p.field)].width);
    case kind::bcd: {
        std::size_t digits = 0;
        for (const auto& d : p.inside)
            digits += piece_size(d);
        // Two digits share an octet and an odd count is rounded up: {doy} alone has 3 digits and
        // takes 2 octets.
        return (digits + 1) / 2;
    }
    case kind::mark:
    case kind::stop:
        return 0;
    case kind::xor_octet:
    case kind::sum_octet:
        return 1;
    case kind::xor_hex:
    case kind::sum_hex:
        return 2;
    }
    return 0;
}

// The digits of every field at one moment.
struct moment {
    tm civil{};
    long nsec = 0;

    // Looks up the field's value by its index in the fields table, then pads or cuts it to the
    // table's width, so that the length matches piece_size().
    std::string digits(int field) const {
        long v = 0;
        switch (field) {
        case 0:
            v = civil.tm_year + 1900L;
            break;
        case 1:
            v = (civil.tm_year + 1900L) % 100;
            break;
        case 2:
            v = civil.tm_yday + 1L;
            break;
        case 3:
            v = civil.tm_mon + 1L;
            break;
        case 4:
            v = civil.tm_mday;
            break;
        case 5:
            v = civil.tm_hour;
            break;
        case 6:
            v = civil.tm_min;
            break;
        case 7:
            v = civil.tm_sec;
            break;
        case 8:
            // The fractions are cut, not rounded, and each counts from the start of the second:
            // 123456789 ns gives tenths 1, hundredths 12 and ms 123.
            v = nsec / 100000000L;
            break;
        case 9:
            v = nsec / 10000000L;
            break;
        case 10:
            v = nsec / 1000000L;
            break;
        default:
            break;
        }
        const int width = fields[static_cast<std::size_t>(field)].width;
        char text[24];
        // Negative values become 0, as a minus sign would break the digits-only rule that BCD
        // packing relies on.
        std::snprintf(text, sizeof text, "%0*ld", width, v < 0 ? 0 : v);
        std::string out(text);
        // Keeps the last width digits, so the year 12025 renders as 2025. The padding above
        // ensures there are at least that many.
        return out.substr(out.size() - static_cast<std::size_t>(width)); // years past 9999
    }
};

void append_hex(std::string* out, unsigned v) {
    constexpr char digits[] = "0123456789ABCDEF";
    *out += digits[(v >> 4) & 0xf];
    *out += digits[v & 0xf];
}

// Reads the pieces of text from *pos up to the end or, inside bcd(, up to
// its ')'.
class template_parser {
  public:
    // Keeps a view of the text and a reference to the table, so both must outlive the parser; why
    // may be null.
    template_parser(std::string_view text, const template_table& defined, std::string* why)
        : text_(text), defined_(defined), why_(why) {}

    // Plain characters and escapes gather in literal, which is flushed before each brace or bcd(
    // so that the pieces stay in text order. The first fault ends the parse and no partial
    // template is returned.
    std::optional<send_template> run() {
        send_template t;
        std::string literal;
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c == '\\') {
                if (!escape(&literal)) return std::nullopt;
            } else if (c == '{') {
                flush(&t, &literal);
                if (!braced(&t)) return std::nullopt;
            } else if (text_.substr(pos_).starts_with("bcd(")) {
                flush(&t, &literal);
                if (!bcd(&t)) return std::nullopt;
            } else if (c == '}') {
                // A closing brace that belongs to the text has to be written as an escape.
                return fail("unopened brace");
            } else {
                literal += c;
                ++pos_;
            }
            // The pending literal is not in t yet, so its length is added here. Checking on each
            // round stops an overlong text early.
            if (t.max_size() + literal.size() > MAX_RENDERED) return fail(too_long_text());
        }
        flush(&t, &literal);
        return t;
    }

  private:
    std::string_view text_;
    const template_table& defined_;
    std::string* why_;
    std::size_t pos_ = 0;

    // Same as bad(), but for callers that return an optional; both store the reason only if the
    // caller asked for one.
    std::nullopt_t fail(const std::string& fault) {
        if (why_ != nullptr) *why_ = fault;
        return std::nullopt;
    }
    bool bad(const std::string& fault) {
        if (why_ != nullptr) *why_ = fault;
        return false;
    }
    static std::string too_long_text() {
        return "the send renders longer than " + std::to_string(MAX_RENDERED) + " octets";
    }

    // Leaves literal empty for the next run of text and adds no piece when there is nothing to
    // add.
    static void flush(send_template* t, std::string* literal) {
        if (literal->empty()) return;
        send_template::piece p;
        p.octets = *literal;
        t->add(p);
        literal->clear();
    }

    // Called with pos_ on the backslash. It steps over the backslash and the letter, and for x
    // over two hex digits more: \x41 moves pos_ by four and adds the single octet A. On failure
    // pos_ is of no further use, as the parse ends.
    bool escape(std::string* out) {
        if (pos_ + 1 >= text_.size()) return bad("broken escape");
        const char e = text_[pos_ + 1];
        pos_ += 2;
        switch (e) {
        case 'r':
            *out += '\r';
            return true;
        case 'n':
            *out += '\n';
            return true;
        case 't':
            *out += '\t';
            return true;
        case '\\':
        case '{':
        case '}':
            *out += e;
            return true;
        case 'x': {
            // Each digit is checked against the end of the text first, so a text that ends in \x4
            // is reported as a broken escape.
            const int hi = pos_ < text_.size() ? hex_digit(text_[pos_]) : -1;
            const int lo = pos_ + 1 < text_.size() ? hex_digit(text_[pos_ + 1]) : -1;
            if (hi < 0 || lo < 0) return bad("broken escape");
            *out += static_cast<char>(hi * 16 + lo);
            pos_ += 2;
            return true;
        }
        default:
            return bad("broken escape");
        }
    }

    // The name inside {...}, pos_ after the closing brace.
    std::optional<std::string_view> name() {
        // Searching for either brace makes a nested one a fault: in {a{b} the second opening brace
        // is found first and the name counts as unclosed.
        const std::size_t close = text_.find_first_of("{}", pos_ + 1);
        if (close == std::string_view::npos || text_[close] != '}') {
            bad("unclosed brace");
            return std::nullopt;
        }
        const std::string_view n = text_.substr(pos_ + 1, close - pos_ - 1);
        pos_ = close + 1;
        return n;
    }

    // Tries the name as a field, then as a mark, then as a defined template. A template named like
    // a field or a mark could therefore never be reached, which is the clash template_name_ok()
    // rules out.
    bool braced(send_template* t) {
        const auto n = name();
        if (!n) return false;
        send_template::piece p;
        if (const int f = field_index(*n); f >= 0) {
            p.what = send_template::piece::kind::field;
            p.field = f;
            t->add(p);
            return true;
        }
        for (const auto& [word, what] : marks) {
            if (word == *n) {
                p.what = what;
                t->add(p);
                return true;
            }
        }
        const auto it = defined_.find(*n);
        if (it == defined_.end()) return bad("unknown field {" + std::string(*n) + "}");
        // Tested before the pieces are copied, so an oversized include is refused without growing
        // t.
        if (t->max_size() + it->second.max_size() > MAX_RENDERED) return bad(too_long_text());
        // The pieces are copied in, so the result does not depend on the table afterwards. The
        // included template's zone_minutes is not taken over.
        t->add_all(it->second);
        return true;
    }

    // Collects literal digits and fields into one piece, so that the packing into octets runs
    // across their borders. Marks, escapes and defined templates are refused inside, which leaves
    // render() with nothing but decimal digits to pack.
    bool bcd(send_template* t) {
        pos_ += 4; // "bcd("
        send_template::piece p;
        p.what = send_template::piece::kind::bcd;
        std::string digits;
        for (;;) {
            if (pos_ >= text_.size()) return bad("unclosed bcd(");
            const char c = text_[pos_];
            if (c == ')') {
                ++pos_;
                break;
            }
            if (c >= '0' && c <= '9') {
                digits += c;
                ++pos_;
                continue;
            }
            if (c != '{') return bad("non-digit in bcd(");
            const auto n = name();
            if (!n) return false;
            const int f = field_index(*n);
            if (f < 0) return bad("non-digit in bcd(: {" + std::string(*n) + "}");
            // Digits read before this field become a piece of their own first, or they would end
            // up behind it.
            if (!digits.empty()) {
                send_template::piece d;
                d.octets = digits;
                p.inside.push_back(d);
                digits.clear();
            }
            send_template::piece fp;
            fp.what = send_template::piece::kind::field;
            fp.field = f;
            p.inside.push_back(fp);
        }
        if (!digits.empty()) {
            send_template::piece d;
            d.octets = digits;
            p.inside.push_back(d);
        }
        if (p.inside.empty()) return bad("empty bcd()");
        // Uses the packed size, not the digit count: bcd({hour}{minute}) counts as 2 octets.
        if (t->max_size() + piece_size(p) > MAX_RENDERED) return bad(too_long_text());
        t->add(p);
        return true;
    }
};

} // namespace

// The size is counted before the merge below, so it is right on both paths. Joining neighbouring
// literals also covers the seam where add_all() appends a template that begins with one.
void send_template::add(const piece& p) {
    size_ += piece_size(p);
    if (p.what == piece::kind::octets && !pieces_.empty() &&
        pieces_.back().what == piece::kind::octets) {
        pieces_.back().octets += p.octets;
        return;
    }
    pieces_.push_back(p);
}

// other must be a different template, since add() changes the list this loop would be walking.
void send_template::add_all(const send_template& other) {
    for (const piece& p : other.pieces_)
        add(p);
}

// False when a checksum comes before any mark; a template without checksums passes.
bool send_template::marks_checksums() const {
    bool marked = false;
    for (const piece& p : pieces_) {
        if (p.what == piece::kind::mark) marked = true;
        // Relies on the order of the enumerators: a kind that compares at or above xor_hex is
        // taken for a checksum, so a new kind must be placed with that in mind.
        if (p.what >= piece::kind::xor_hex && !marked) return false;
    }
    return true;
}

// Builds the octets for one moment from left to right. Checksums read what is already in out, so
// the order of the pieces decides what they cover.
std::string send_template::render(int64_t sec, long nsec) const {
    moment m;
    constexpr int64_t far = int64_t{1} << 40; // some 35000 years: the arithmetic stays in range
    sec = sec < -far ? -far : sec > far ? far : sec;
    // Shifting the seconds by the zone and then using gmtime_r gives the zone's civil time
    // whatever the process's own time zone is.
    const time_t local = static_cast<time_t>(sec + zone_minutes * 60LL);
    gmtime_r(&local, &m.civil);
    // A full second or more in nsec is reduced to its fraction and not carried into sec.
    m.nsec = nsec < 0 ? 0 : nsec % 1000000000L;
    std::string out;
    std::size_t mark = 0;
    std::size_t stop = std::string::npos; // the covered octets end here, else at the checksum
    // Covers the octets from mark up to stop, or up to the end of out so far. For the octets 0x41
    // and 0x42 the xor is 0x03 and the sum, modulo 256, is 0x83. An empty range gives 0.
    const auto since_mark = [&](bool sum) {
        unsigned v = 0;
        const std::size_t end = stop == std::string::npos ? out.size() : stop;
        for (std::size_t i = mark; i < end; ++i) {
            const auto o = static_cast<unsigned char>(out[i]);
            v = sum ? (v + o) & 0xff : v ^ o;
        }
        return v;
    };
    for (const piece& p : pieces_) {
        switch (p.what) {
        case piece::kind::octets:
            out += p.octets;
            break;
        case piece::kind::field:
            out += m.digits(p.field);
            break;
        case piece::kind::bcd: {
            std::string digits;
            for (const piece& d : p.inside)
                digits += d.what == piece::kind::field ? m.digits(d.field) : d.octets;
            // The padding goes in front to keep the number's value: day 257 becomes 0257 and is
            // sent as the octets 0x02 0x57.
            if (digits.size() % 2 != 0) digits.insert(digits.begin(), '0');
            for (std::size_t i = 0; i < digits.size(); i += 2)
                out += static_cast<char>((digits[i] - '0') << 4 | (digits[i + 1] - '0'));
            break;
        }
        case piece::kind::mark:
            mark = out.size();
            // A new mark cancels an earlier stop; otherwise the next checksum would end before it
            // begins and come out as 0.
            stop = std::string::npos;
            break;
        case piece::kind::stop:
            stop = out.size();
            break;
        case piece::kind::xor_hex:
            append_hex(&out, since_mark(false));
            break;
        case piece::kind::sum_hex:
            append_hex(&out, since_mark(true));
            break;
        case piece::kind::xor_octet:
            out += static_cast<char>(since_mark(false));
            break;
        case piece::kind::sum_octet:
            out += static_cast<char>(since_mark(true));
            break;
        }
    }
    return out;
}

std::optional<send_template> parse_template(std::string_view text, const template_table& defined,
                                            std::string* why) {
    return template_parser(text, defined, why).run();
}

// Wants a letter first, then letters, digits, _ or -, 64 characters at most, and no name that
// braces already give a meaning: usno_second passes, second does not.
bool template_name_ok(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    if (!((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'))) return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    if (field_index(name) >= 0) return false;
    for (const auto& m : marks)
        if (m.first == name) return false;
    return true;
}

// Accepts exactly a sign, two digits, a colon and two digits, up to 23:59 either way, and leaves
// *minutes alone on failure. The sign applies to the whole sum: -03:30 gives -210, not -150.
bool parse_zone(std::string_view text, int* minutes) {
    if (text.size() != 6 || (text[0] != '+' && text[0] != '-') || text[3] != ':') return false;
    for (const std::size_t i : {1U, 2U, 4U, 5U})
        if (text[i] < '0' || text[i] > '9') return false;
    const int h = (text[1] - '0') * 10 + (text[2] - '0');
    const int m = (text[4] - '0') * 10 + (text[5] - '0');
    if (h > 23 || m > 59) return false;
    *minutes = (text[0] == '-' ? -1 : 1) * (h * 60 + m);
    return true;
}

} // namespace rckit
