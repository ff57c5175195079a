// Small text helpers for the message formats the server writes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vc {

// Double-quoted with Go's escapes (\" \\ \n \t \xNN, \u/\U for
// non-printable runes, invalid UTF-8 bytes as \xNN), as messages quote
// names: unknown command "Serve".
std::string quote(std::string_view s);

// "[1 2 3]": how messages list numbers and words.
std::string format_list(std::span<const int64_t> values);
std::string format_list(std::span<const std::string> values);

// At most max_bytes bytes, never cutting a UTF-8 sequence in half.
std::string_view truncate_utf8(std::string_view s, size_t max_bytes);
bool valid_utf8(std::string_view s);
// The length of the valid UTF-8 sequence at s[i], or 0 when the bytes there
// are none (overlong forms, surrogates and values past U+10FFFF included).
size_t utf8_sequence_length(std::string_view s, size_t i);

std::string_view trim(std::string_view s);  // ASCII white space
// Unicode white space (the Pattern_White_Space and Zs characters a person
// types or pastes), not counting the byte-order mark.
bool is_unicode_space(char32_t c);
std::string to_lower_ascii(std::string_view s);
std::string to_upper_ascii(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);
std::vector<std::string> split(std::string_view s, char sep);
std::string join(std::span<const std::string> parts, std::string_view sep);

// A query value as forms send it: unreserved ASCII bytes stay, a space
// becomes "+", every other byte %XX.
std::string form_escape(std::string_view s);

// Base-10 integers: the whole text must be digits (optional sign). Overlong
// digit strings give nothing, never a wrapped value or an exception.
std::optional<int64_t> parse_int(std::string_view s);
std::optional<double> parse_double(std::string_view s);

}  // namespace vc
