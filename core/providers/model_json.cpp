// Mending a model's broken characters before its JSON is parsed; see
// model_json.h.
#include "core/providers/model_json.h"

#include "core/base/unicode.h"
#include "core/providers/sse.h"

namespace vorlen::providers {

namespace {

constexpr std::size_t kEscapeLength = 6;  // "\uXXXX"

// The value of the "\uXXXX" escape at `i`, when there is one.
std::optional<unsigned> escape_at(std::string_view s, std::size_t i) {
  if (i + kEscapeLength > s.size() || s[i] != '\\' || s[i + 1] != 'u') return std::nullopt;
  unsigned v = 0;
  for (std::size_t k = i + 2; k < i + kEscapeLength; ++k) {
    char c = s[k];
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    v = v * 16 + digit;
  }
  return v;
}

bool is_high(unsigned v) { return v >= 0xD800 && v <= 0xDBFF; }
bool is_low(unsigned v) { return v >= 0xDC00 && v <= 0xDFFF; }

}  // namespace

std::optional<std::string> mend_lone_surrogates(std::string_view json) {
  // A backslash only ever starts an escape (inside a string), so stepping
  // from one escape to the next never mistakes an escaped backslash
  // followed by "u" for an escape of its own.
  std::string out;
  std::size_t copied = 0;
  bool mended = false;
  std::size_t i = json.find('\\');
  while (i != std::string_view::npos) {
    auto v = escape_at(json, i);
    if (!v || (!is_high(*v) && !is_low(*v))) {
      i = json.find('\\', i + 2);
      continue;
    }
    if (is_high(*v)) {
      if (auto low = escape_at(json, i + kEscapeLength); low && is_low(*low)) {
        i = json.find('\\', i + 2 * kEscapeLength);
        continue;
      }
    }
    out.append(json.substr(copied, i - copied));
    out.append("\\uFFFD");
    copied = i + kEscapeLength;
    mended = true;
    i = json.find('\\', copied);
  }
  if (!mended) return std::nullopt;
  out.append(json.substr(copied));
  return out;
}

std::string_view mended_model_json(std::string_view text, std::string& storage) {
  if (!is_valid_utf8(text)) {
    std::string valid;
    Utf8Stream utf8;
    utf8.decode(text, valid);
    utf8.flush(valid);
    storage = std::move(valid);
    text = storage;
  }
  if (auto mended = mend_lone_surrogates(text)) {
    storage = std::move(*mended);
    text = storage;
  }
  return text;
}

std::optional<Json> parse_model_json(std::string_view text) {
  std::string storage;
  return try_parse_json(mended_model_json(text, storage));
}

}  // namespace vorlen::providers
