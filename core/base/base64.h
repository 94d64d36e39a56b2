// Strict base64 codecs: the standard alphabet with padding, and the URL-safe
// alphabet without padding. Decoders refuse anything that is not exactly the
// canonical form (wrong alphabet, bad padding, stray bits in the last symbol,
// white space).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorlen {

std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace vorlen
