// Cutting texts to a number of characters for short displays: the
// activity line of a tool call, a petition's ask and its phone notice.
// Characters are Unicode scalar values, never bytes, so a cut never splits
// one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/base/unicode.h"

namespace vorlen::agents {

// The text unchanged when it has at most `n` characters, else its first `n`
// followed by " …".
inline std::string clip_chars(std::string_view text, std::size_t n) {
  if (char_count(text) <= n) return std::string(text);
  std::string out(take_chars(text, n));
  out += " \xE2\x80\xA6";
  return out;
}

}  // namespace vorlen::agents
