// Text helpers; see text.h.
#include "core/base/text.h"

#include "core/base/unicode.h"

namespace vorlen {

std::string clip_chars(std::string_view text, std::size_t n) {
  std::string_view head = take_chars(text, n);
  if (head.size() == text.size()) return std::string(text);
  std::string out(head);
  out += " \u2026";
  return out;
}

std::string valid_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  return to_utf8(to_u32(bytes));
}

}  // namespace vorlen
