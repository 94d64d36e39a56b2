// The strict JSON reader and the compact writer; see json_reader.h.
#include "core/base/json_reader.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "core/base/text.h"
#include "core/base/unicode.h"

namespace vorlen {

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Roughly the decimal exponent of a well-formed JSON number: positive when it
// is at least 1 in size. Tells overflow from underflow when a number does not
// fit a double.
long decimal_magnitude(std::string_view num) {
  std::size_t i = num[0] == '-' ? 1 : 0;
  long mag = 0;
  bool zero_int = num[i] == '0';
  while (i < num.size() && num[i] >= '0' && num[i] <= '9') ++i, ++mag;
  if (zero_int) {
    mag = 0;
    if (i < num.size() && num[i] == '.') {
      ++i;
      while (i < num.size() && num[i] == '0') ++i, --mag;
    }
  }
  std::size_t e = num.find_first_of("eE");
  if (e != std::string_view::npos) {
    long exp = 0;
    bool neg = num[e + 1] == '-';
    for (std::size_t k = e + 1; k < num.size(); ++k) {
      if (num[k] >= '0' && num[k] <= '9' && exp < 100000) exp = exp * 10 + (num[k] - '0');
    }
    mag += neg ? -exp : exp;
  }
  return mag;
}

}  // namespace

// ---- position and errors ----

std::size_t JsonReader::line() const {
  std::size_t n = 1;
  for (std::size_t i = 0; i < pos_; ++i) n += text_[i] == '\n';
  return n;
}

std::size_t JsonReader::column() const {
  std::size_t start = text_.rfind('\n', pos_ == 0 ? 0 : pos_ - 1);
  start = (start == std::string_view::npos || start >= pos_) ? 0 : start + 1;
  std::size_t n = 1;
  for (std::size_t i = start; i < pos_; ++i) {
    n += (static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80;
  }
  return n;
}

Error JsonReader::fail(std::string_view message) const {
  return Error(std::string(message) + " at line " + std::to_string(line()) + " column " +
               std::to_string(column()));
}

void JsonReader::skip_ws() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
}

// ---- values ----

Result<JsonKind> JsonReader::peek() {
  skip_ws();
  if (pos_ >= text_.size()) return fail("EOF while parsing a value");
  switch (text_[pos_]) {
    case 'n': return JsonKind::Null;
    case 't':
    case 'f': return JsonKind::Bool;
    case '"': return JsonKind::String;
    case '[': return JsonKind::Array;
    case '{': return JsonKind::Object;
    default:
      if (text_[pos_] == '-' || (text_[pos_] >= '0' && text_[pos_] <= '9')) return JsonKind::Number;
      return fail("expected value");
  }
}

Status JsonReader::read_literal(std::string_view word) {
  for (char c : word) {
    if (pos_ >= text_.size()) return fail("EOF while parsing a value");
    if (text_[pos_] != c) return fail("expected ident");
    ++pos_;
  }
  return ok_status();
}

Result<std::string> JsonReader::read_string_raw() {
  ++pos_;  // the opening quote
  std::string out;
  for (;;) {
    if (pos_ >= text_.size()) return fail("EOF while parsing a string");
    char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return out;
    }
    if (static_cast<unsigned char>(c) < 0x20) {
      return fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (c != '\\') {
      std::size_t len = utf8_sequence_length(text_, pos_);
      if (len == 0) return fail("invalid UTF-8 in string");
      out.append(text_.substr(pos_, len));
      pos_ += len;
      continue;
    }
    ++pos_;
    if (pos_ >= text_.size()) return fail("EOF while parsing a string");
    char e = text_[pos_++];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto hex4 = [&]() -> Result<char32_t> {
          char32_t v = 0;
          for (int k = 0; k < 4; ++k) {
            if (pos_ >= text_.size()) return fail("EOF while parsing a string");
            int h = hex_value(text_[pos_]);
            if (h < 0) return fail("invalid escape");
            v = (v << 4) | static_cast<char32_t>(h);
            ++pos_;
          }
          return v;
        };
        char32_t cp = VORLEN_TRY(hex4());
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (text_.substr(pos_, 2) != "\\u") return fail("lone leading surrogate in hex escape");
          pos_ += 2;
          char32_t low = VORLEN_TRY(hex4());
          if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default: return fail("invalid escape");
    }
  }
}

Result<Json> JsonReader::read_number() {
  std::size_t start = pos_;
  auto digit = [&](std::size_t i) {
    return i < text_.size() && text_[i] >= '0' && text_[i] <= '9';
  };
  auto need_digit = [&]() -> Status {
    if (pos_ >= text_.size()) return fail("EOF while parsing a value");
    if (!digit(pos_)) return fail("invalid number");
    return ok_status();
  };
  bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  VORLEN_TRY(need_digit());
  if (text_[pos_] == '0') {
    ++pos_;
  } else {
    while (digit(pos_)) ++pos_;
  }
  bool integral = true;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    integral = false;
    ++pos_;
    VORLEN_TRY(need_digit());
    while (digit(pos_)) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    integral = false;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    VORLEN_TRY(need_digit());
    while (digit(pos_)) ++pos_;
  }
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  if (integral) {
    if (!negative) {
      std::uint64_t u = 0;
      auto r = std::from_chars(first, last, u);
      if (r.ec == std::errc() && r.ptr == last) return Json(u);
    } else {
      std::int64_t s = 0;
      auto r = std::from_chars(first, last, s);
      if (r.ec == std::errc() && r.ptr == last) return Json(s);
    }
  }
  double d = 0;
  auto r = std::from_chars(first, last, d);
  if (r.ec == std::errc::result_out_of_range &&
      decimal_magnitude(text_.substr(start, pos_ - start)) <= 0) {
    return Json(negative ? -0.0 : 0.0);  // too small for a double: reads as zero
  }
  if (r.ec != std::errc() || r.ptr != last || std::isinf(d)) return fail("number out of range");
  return Json(d);
}

Result<Json> JsonReader::read_scalar() {
  JsonKind k = VORLEN_TRY(peek());
  switch (k) {
    case JsonKind::Null: VORLEN_TRY(read_literal("null")); return Json(nullptr);
    case JsonKind::Bool:
      if (text_[pos_] == 't') {
        VORLEN_TRY(read_literal("true"));
        return Json(true);
      }
      VORLEN_TRY(read_literal("false"));
      return Json(false);
    case JsonKind::String: return Json(VORLEN_TRY(read_string_raw()));
    case JsonKind::Number: return read_number();
    default: return read_value();
  }
}

Result<Json> JsonReader::read_value() {
  JsonKind k = VORLEN_TRY(peek());
  if (k == JsonKind::Array) {
    VORLEN_TRY(begin_array());
    Json arr = Json::array();
    while (VORLEN_TRY(next_element())) arr.push_back(VORLEN_TRY(read_value()));
    return arr;
  }
  if (k == JsonKind::Object) {
    VORLEN_TRY(begin_object());
    Json obj = Json::object();
    for (;;) {
      std::optional<std::string> key = VORLEN_TRY(next_key());
      if (!key) break;
      obj[*key] = VORLEN_TRY(read_value());  // a repeated key keeps its last value
    }
    return obj;
  }
  return read_scalar();
}

Result<std::string> JsonReader::read_string() {
  JsonKind k = VORLEN_TRY(peek());
  if (k != JsonKind::String) return invalid_type("a string");
  return read_string_raw();
}

Status JsonReader::skip_value() {
  auto v = read_value();
  if (!v.ok()) return v.error();
  return ok_status();
}

Error JsonReader::invalid_type(std::string_view expected) {
  auto k = peek();
  if (!k.ok()) return k.error();
  if (*k == JsonKind::Array)
    return fail("invalid type: sequence, expected " + std::string(expected));
  if (*k == JsonKind::Object) return fail("invalid type: map, expected " + std::string(expected));
  auto v = read_scalar();
  if (!v.ok()) return v.error();
  return fail(invalid_type_text(*v, expected));
}

// ---- containers ----

Status JsonReader::enter() {
  if (fresh_.size() >= kMaxDepth) return fail("recursion limit exceeded");
  fresh_.push_back(true);
  return ok_status();
}

Status JsonReader::begin_array() {
  JsonKind k = VORLEN_TRY(peek());
  if (k != JsonKind::Array) return invalid_type("a sequence");
  ++pos_;
  return enter();
}

Result<bool> JsonReader::next_element() {
  assert(!fresh_.empty() && "next_element() outside an array");
  skip_ws();
  if (pos_ >= text_.size()) return fail("EOF while parsing a list");
  if (text_[pos_] == ']') {
    ++pos_;
    fresh_.pop_back();
    return false;
  }
  if (fresh_.back()) {
    fresh_.back() = false;
    return true;
  }
  if (text_[pos_] != ',') return fail("expected `,` or `]`");
  ++pos_;
  skip_ws();
  if (pos_ >= text_.size()) return fail("EOF while parsing a value");
  if (text_[pos_] == ']') return fail("trailing comma");
  return true;
}

Status JsonReader::begin_object() {
  JsonKind k = VORLEN_TRY(peek());
  if (k != JsonKind::Object) return invalid_type("a map");
  ++pos_;
  return enter();
}

Result<std::optional<std::string>> JsonReader::next_key() {
  assert(!fresh_.empty() && "next_key() outside an object");
  skip_ws();
  if (pos_ >= text_.size()) return fail("EOF while parsing an object");
  if (text_[pos_] == '}') {
    ++pos_;
    fresh_.pop_back();
    return std::optional<std::string>();
  }
  if (!fresh_.back()) {
    if (text_[pos_] != ',') return fail("expected `,` or `}`");
    ++pos_;
    skip_ws();
    if (pos_ >= text_.size()) return fail("EOF while parsing a value");
    if (text_[pos_] == '}') return fail("trailing comma");
  }
  fresh_.back() = false;
  if (text_[pos_] != '"') return fail("key must be a string");
  std::string key = VORLEN_TRY(read_string_raw());
  skip_ws();
  if (pos_ >= text_.size()) return fail("EOF while parsing an object");
  if (text_[pos_] != ':') return fail("expected `:`");
  ++pos_;
  return std::optional<std::string>(std::move(key));
}

Status JsonReader::finish() {
  skip_ws();
  if (pos_ < text_.size()) return fail("trailing characters");
  return ok_status();
}

// ---- descriptions ----

std::string describe_json(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer: return "integer `" + value.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case Json::value_t::string: {
      std::string out = "string ";
      append_json_string(out, value.get_ref<const std::string&>());
      return out;
    }
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type_text(const Json& value, std::string_view expected) {
  return "invalid type: " + describe_json(value) + ", expected " + std::string(expected);
}

// ---- the writer ----

void append_json_string(std::string& out, std::string_view text) {
  append_quoted(out, text, {.mend_utf8 = true});
}

void append_json(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, v] : value.items()) {  // std::map order: ascending bytes
        if (!first) out += ',';
        first = false;
        append_json_string(out, k);
        out += ':';
        append_json(out, v);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& v : value) {
        if (!first) out += ',';
        first = false;
        append_json(out, v);
      }
      out += ']';
      return;
    }
    case Json::value_t::string:
      append_json_string(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::discarded: out += "null"; return;
    default: out += value.dump();  // null, booleans and numbers (non-finite as null)
  }
}

std::string compact_json(const Json& value) {
  std::string out;
  append_json(out, value);
  return out;
}

}  // namespace vorlen
