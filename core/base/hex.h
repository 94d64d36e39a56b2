// Bytes as lower-case hexadecimal text and back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorlen {

// Appends two characters per byte, high four bits first, from "0123456789abcdef".
void hex_lower(std::string_view bytes, std::string& out);
std::string hex_lower(std::string_view bytes);

// Decodes hex digits of either case; nullopt for an odd length or a non-digit.
std::optional<std::string> hex_decode(std::string_view text);

}  // namespace vorlen
