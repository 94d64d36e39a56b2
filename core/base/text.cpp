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

// The code point of the well-formed sequence of `len` bytes at byte `i`.
char32_t char_at(std::string_view text, std::size_t i, std::size_t len) {
  auto byte = [&](std::size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(text[i + k]));
  };
  switch (len) {
    case 1: return byte(0);
    case 2: return ((byte(0) & 0x1f) << 6) | (byte(1) & 0x3f);
    case 3: return ((byte(0) & 0x0f) << 12) | ((byte(1) & 0x3f) << 6) | (byte(2) & 0x3f);
    default:
      return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3f) << 12) | ((byte(2) & 0x3f) << 6) |
             (byte(3) & 0x3f);
  }
}

// The character at byte `i` when it must not stand bare in one line of an
// error or a log: the control characters (C0, DEL and C1) and the Unicode
// line and paragraph separators. Appends its escape (\n \r \t \0 by name,
// the rest as \u{hex}) and answers its length in bytes; answers 0 and
// appends nothing for any other character or a byte that is not UTF-8.
std::size_t append_line_break_escape(std::string& out, std::string_view text, std::size_t i) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::size_t len = utf8_sequence_length(text, i);
  if (len == 0) return 0;
  const char32_t c = char_at(text, i, len);
  if (!breaks_line(c)) return 0;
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

bool breaks_line(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029;
}

NameFault name_fault(std::string_view name, std::size_t most) {
  // Read in place: a name may be as long as a request, and nothing is
  // made of it before it is judged.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < name.size(); ++chars) {
    const std::size_t len = utf8_sequence_length(name, i);
    if (len == 0) return NameFault::not_text;
    if (breaks_line(char_at(name, i, len))) return NameFault::control;
    i += len;
  }
  if (chars == 0) return NameFault::blank;
  if (chars > most) return NameFault::too_long;
  return NameFault::none;
}

std::string name_refusal(NameFault fault, std::string_view whose, std::string_view blank,
                         std::size_t most, std::string_view name) {
  std::string out(whose);
  switch (fault) {
    case NameFault::none:
    case NameFault::blank: return std::string(blank);
    case NameFault::too_long:
      out += " can't be longer than " + std::to_string(most) + " characters";
      break;
    case NameFault::not_text: out += " must be UTF-8 text"; break;
    case NameFault::control: out += " can't hold line breaks or control characters"; break;
  }
  return out + ": " + echo_text(name);
}

std::string mend_name(std::string_view name, std::size_t most) {
  // Read in place and kept only up to the bound: a name in a file may be
  // of many megabytes, and no more than the name kept is ever made of it.
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < name.size() && chars < most;) {
    const std::size_t len = utf8_sequence_length(name, i);
    const char32_t c = len == 0 ? U'\uFFFD' : char_at(name, i, len);
    const std::string_view bytes = len == 0 ? "\xEF\xBF\xBD" : name.substr(i, len);
    i += len == 0 ? 1 : len;
    if (breaks_line(c) || (out.empty() && is_white_space(c))) continue;
    out.append(bytes);
    ++chars;
  }
  out.resize(trim_end(out).size());
  return out;
}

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
