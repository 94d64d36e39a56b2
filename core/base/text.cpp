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

namespace {

// The character at byte `i` when it must not stand bare in one line of an
// error or a log: the control characters (C0, DEL and C1) and the Unicode
// line and paragraph separators. Appends its escape (\n \r \t \0 by name,
// the rest as \u{hex}) and answers its length in bytes; answers 0 and
// appends nothing for any other character or a byte that is not UTF-8.
std::size_t append_line_break_escape(std::string& out, std::string_view text, std::size_t i) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::size_t len = utf8_sequence_length(text, i);
  if (len == 0 || len > 3) return 0;
  auto byte = [&](std::size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(text[i + k]));
  };
  char32_t c = byte(0);
  if (len == 2) c = ((c & 0x1f) << 6) | (byte(1) & 0x3f);
  if (len == 3) c = ((c & 0x0f) << 12) | ((byte(1) & 0x3f) << 6) | (byte(2) & 0x3f);
  const bool breaks = c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029;
  if (!breaks) return 0;
  switch (c) {
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case 0: out += "\\0"; break;
    default: {
      std::string digits;
      for (char32_t rest = c; rest != 0; rest >>= 4)
        digits.insert(digits.begin(), kHex[rest & 0xf]);
      out += "\\u{" + digits + "}";
    }
  }
  return len;
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
      ++i;
    } else if (std::size_t len = append_line_break_escape(out, text, i)) {
      i += len;
    } else {
      out += c;
      ++i;
    }
  }
  out += "\"";
  return out;
}

std::string echo_text(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  for (std::size_t chars = 0; i < text.size(); ++chars) {
    if (chars == kEchoChars) {
      out += " \u2026";
      break;
    }
    if (std::size_t len = append_line_break_escape(out, text, i)) {
      i += len;
    } else if (std::size_t len = utf8_sequence_length(text, i)) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

namespace {

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool visible_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

void append_quoted(std::string& out, std::string_view text, QuoteRules rules) {
  const char* hex = rules.upper_hex ? "0123456789ABCDEF" : "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80 && rules.mend_utf8) {
      std::size_t len = utf8_sequence_length(text, i);
      if (len == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(text.substr(i, len));
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || (c == 0x7f && rules.escape_del)) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

std::string slugify(std::string_view text) {
  std::string lower = to_lower(trim(text));
  std::string slug;
  bool dash = false;
  // Bytes of multi-byte characters are never ASCII letters or digits, so
  // every non-ASCII character becomes a separator like any punctuation.
  for (char c : lower) {
    if (ascii_alnum(c)) {
      if (dash && !slug.empty()) slug += '-';
      slug += c;
      dash = false;
    } else {
      dash = true;
    }
  }
  return slug;
}

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace vorlen
