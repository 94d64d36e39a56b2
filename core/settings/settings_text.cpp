// Text forms shared by the settings reader and the keyed edits: TOML values
// as the edits write them, and read errors rendered with the offending line,
// secrets masked.
#include <charconv>
#include <cmath>

#include "core/base/text.h"
#include "core/base/unicode.h"
#include "core/settings/settings_internal.h"

namespace vorlen::settings_detail {

std::string toml_string(std::string_view text) {
  // TOML takes JSON's escapes, but not a bare DEL.
  std::string out;
  append_quoted(out, text, {.upper_hex = true, .escape_del = true});
  return out;
}

std::string toml_float(double v) {
  if (std::isnan(v)) return std::signbit(v) ? "-nan" : "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, r.ptr);
  // TOML needs a fraction or an exponent to read a float back as one.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

bool is_secret_key(std::string_view key) {
  return key == "api_key" || key == "secret" || key == "tunnel_token";
}

namespace {

constexpr std::string_view kMask = "***";

// Whether a line may hold a secret: it names a secret key, or it assigns a
// section that holds one (written inline or as an array).
bool secret_line(std::string_view line) {
  for (std::string_view word : {"api_key", "secret", "tunnel_token"}) {
    if (line.find(word) != std::string_view::npos) return true;
  }
  auto eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  std::string_view key = trim(line.substr(0, eq));
  if (key.size() >= 2 && (key.front() == '"' || key.front() == '\'') && key.back() == key.front()) {
    key = key.substr(1, key.size() - 2);
  }
  return key == "anthropic" || key == "openai" || key == "cloud";
}

}  // namespace

ShownLine mask_line(std::string_view line, std::size_t column, std::size_t width,
                    const std::vector<std::string>& secrets) {
  std::u32string text = to_u32(line);
  std::u32string mask = to_u32(kMask);
  // Known secret values (and each line of a multi-line one) become the mask.
  for (const std::string& secret : secrets) {
    std::size_t from = 0;
    while (from <= secret.size()) {
      std::size_t nl = secret.find('\n', from);
      std::string_view piece = std::string_view(secret).substr(
          from, nl == std::string::npos ? std::string::npos : nl - from);
      if (piece.size() >= 3) {
        std::u32string p = to_u32(piece);
        for (std::size_t at = text.find(p); at != std::u32string::npos; at = text.find(p, at)) {
          text.replace(at, p.size(), mask);
          if (column > at + 1)
            column = column > at + p.size() ? column - p.size() + mask.size() : at + 1;
          at += mask.size();
        }
      }
      if (nl == std::string::npos) break;
      from = nl + 1;
    }
  }
  // A line that names a secret key shows nothing after its first "=".
  if (secret_line(to_utf8(text))) {
    std::size_t eq = text.find(U'=');
    if (eq != std::u32string::npos) {
      if (column > eq + 1) {
        column = eq + 3;
        width = mask.size();
      }
      text = text.substr(0, eq + 1) + U" " + mask;
    }
  }
  if (column < 1) column = 1;
  if (column > text.size() + 1) column = text.size() + 1;
  if (width < 1) width = 1;
  if (column - 1 + width > text.size() && text.size() >= column) width = text.size() - column + 1;
  return ShownLine{to_utf8(text), column, width};
}

std::string render_toml_error(std::string_view text, std::size_t line, std::size_t column,
                              std::size_t width, std::string_view message,
                              const std::vector<std::string>& secrets) {
  // The line as written, without its line end.
  std::string_view shown;
  std::size_t at = 0;
  for (std::size_t n = 1; n < line && at != std::string_view::npos; ++n) {
    at = text.find('\n', at);
    if (at != std::string_view::npos) ++at;
  }
  if (at != std::string_view::npos && at <= text.size()) {
    shown = text.substr(at);
    shown = shown.substr(0, shown.find('\n'));
    if (!shown.empty() && shown.back() == '\r') shown.remove_suffix(1);
  }
  ShownLine l = mask_line(shown, column, width, secrets);
  std::string number = std::to_string(line);
  std::string gutter(number.size(), ' ');
  std::string out =
      "TOML parse error at line " + number + ", column " + std::to_string(column) + "\n";
  out += gutter + " |\n";
  out += number + " | " + l.text + "\n";
  out += gutter + " | " + std::string(l.column - 1, ' ') + std::string(l.width, '^') + "\n";
  out += std::string(message) + "\n";
  return out;
}

std::optional<std::string> too_deep_error(std::string_view text) {
  std::size_t line = 1, dots = 0, column = 1;
  for (char c : text) {
    if (c == '\n') {
      ++line;
      dots = 0;
      column = 1;
      continue;
    }
    // Columns count code points, as the reader's errors do.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++column;
    if (c != '.' || ++dots <= kMaxDotsOnALine) continue;
    return render_toml_error(text, line, column - 1, 1,
                             "more than " + std::to_string(kMaxDotsOnALine) +
                                 " dots on one line; keys nested that deep are not read",
                             {});
  }
  return std::nullopt;
}

}  // namespace vorlen::settings_detail
