// Text helpers shared by the rehearsal script and its text operations.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/text.h"

namespace vorlen::providers::detail {

// The lines of a text: its parts between line feeds, a carriage return just
// before a line feed belonging to the break; a final line feed starts no
// further line, and the empty text has none.
std::vector<std::string_view> text_lines(std::string_view text);

// The byte range in `text` of the first match of `needle`, comparing the
// lower-cased forms; the range covers whole characters of `text`.
std::optional<std::pair<std::size_t, std::size_t>> find_ci(std::string_view text,
                                                           std::string_view needle);

inline bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The shared cut of long texts (core/base/text.h).
using ::vorlen::clip_chars;

}  // namespace vorlen::providers::detail
