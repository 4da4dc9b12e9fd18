// The replies ptyplay sends: octets with fields of the moment they leave
// at, rendered anew at each send.
//
//     ${mark}GPRMC,{hour}{minute}{second}.{hundredths},A{stop}*{xor:hex}\r\n
//     \x02bcd({doy}{hour}{minute}{second})\x03
//
// Octets as in the fixtures (\r, \n, \t, \\, \xHH; \{ and \} for braces).
// Fields, all zero-padded to their width: {year} (4 digits), {yy}, {doy}
// (day of the year, 3), {month}, {day}, {hour}, {minute}, {second},
// {tenths} (1), {hundredths} (2), {ms} (3); the fraction is cut, never
// rounded. bcd(...) packs the digits and fields inside two to an octet,
// high digit first, an odd count led by 0. {mark} starts the octets a
// checksum covers, {stop} ends them (else they run up to the checksum);
// {xor:hex} and {sum:hex} give the XOR or the 8-bit sum of the octets
// rendered since the last mark as two upper-case hex digits, {xor:octet}
// and {sum:octet} as one octet. {NAME} stands for a template defined
// before it (define NAME TEMPLATE). A zone (+HH:MM) renders local time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rckit {

// No send renders longer than this.
inline constexpr std::size_t MAX_RENDERED = 4096;

class send_template {
  public:
    struct piece {
        enum class kind { octets, field, bcd, mark, stop, xor_hex, xor_octet, sum_hex, sum_octet };
        kind what = kind::octets;
        std::string octets; // octets
        int field = 0;      // field: its index
        // bcd: the digits and fields inside, each a piece of kind octets
        // (digits) or field
        std::vector<piece> inside;
    };

    // The octets at Unix time sec + nsec, in the template's zone.
    std::string render(int64_t sec, long nsec) const;
    // The longest the rendering can be.
    std::size_t max_size() const { return size_; }
    // True when a mark comes before every checksum.
    bool marks_checksums() const;
    int zone_minutes = 0; // east of UTC

    // Appends pieces (the parser's and a template's inlining).
    void add(const piece& p);
    void add_all(const send_template& other);
    const std::vector<piece>& pieces() const { return pieces_; }

  private:
    std::vector<piece> pieces_;
    std::size_t size_ = 0;
};

using template_table = std::map<std::string, send_template, std::less<>>;

// The template of text with the templates defined so far; none, with the
// fault in *why, for an unknown field, an unclosed brace or bcd(, a
// non-digit in bcd(, a broken escape or a rendering over MAX_RENDERED.
// (Whether a mark comes before each checksum is the caller's check: a
// defined piece may take the mark of the template that uses it.)
std::optional<send_template> parse_template(std::string_view text, const template_table& defined,
                                            std::string* why);

// Whether NAME can be defined: letters, digits, '_' and '-', led by a
// letter, and no field's or keyword's name.
bool template_name_ok(std::string_view name);

// A zone "+HH:MM" or "-HH:MM" in minutes east of UTC; false when broken.
bool parse_zone(std::string_view text, int* minutes);

} // namespace rckit
