// Unicode text helpers on ICU. Texts are UTF-8; invalid sequences are treated
// as U+FFFD by the readers and never make a helper fail.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vorlen {

// Full Unicode lower-case mapping (root locale): "Straße" -> "straße", "İ" -> "i̇".
std::string to_lower(std::string_view text);
// Full Unicode upper-case mapping (root locale).
std::string to_upper(std::string_view text);

// True for a code point with the Unicode White_Space property.
bool is_white_space(char32_t c);
// Unicode letter / decimal digit / alphanumeric classes.
bool is_letter(char32_t c);
bool is_digit(char32_t c);
bool is_alphanumeric(char32_t c);

// Removes Unicode white space from both ends / one end.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// Splits at runs of Unicode white space; no empty words.
std::vector<std::string_view> split_white_space(std::string_view text);

// Number of code points.
std::size_t char_count(std::string_view text);
// The first `n` code points (the whole text when shorter); never splits one.
std::string_view take_chars(std::string_view text, std::size_t n);

// The code points of a UTF-8 text, and back.
std::u32string to_u32(std::string_view text);
std::string to_utf8(std::u32string_view text);
std::string to_utf8(char32_t c);

// True when `text` is valid UTF-8.
bool is_valid_utf8(std::string_view text);
// Length of the well-formed UTF-8 sequence at byte `i` of `s` (1 to 4), or 0
// when the bytes there are not one (overlong forms and surrogates included).
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);

}  // namespace vorlen
