// Reading the fields of a clock's text line the way a scanf format does,
// without scanf: each field checked for its width and its end, so a short
// or odd line fails the field instead of reading past the text.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

// As "%Nd": blanks skipped, then an optional sign and digits, at most
// width characters of them; pos moves past what was taken.
std::optional<int> scan_int(std::string_view s, std::size_t& pos, std::size_t width);
// As "%Ns": blanks skipped, then at most width characters up to the next
// blank; pos moves past them. None at the end of the text.
std::optional<std::string_view> scan_word(std::string_view s, std::size_t& pos, std::size_t width);
// As "%c": the character at pos, nothing skipped; pos moves past it.
std::optional<char> scan_char(std::string_view s, std::size_t& pos);
// As a blank in the format: any number of blanks, none too.
void scan_blanks(std::string_view s, std::size_t& pos);
// As a literal in the format: c at pos, which then moves past it.
bool scan_literal(std::string_view s, std::size_t& pos, char c);
