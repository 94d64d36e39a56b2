// JSON text helpers; see json.h.
#include "core/base/json.h"

#include "core/base/text.h"

namespace vorlen {

namespace {

// The parser's message with the text it last read (which may be a whole
// string of the input) cut as an error repeats a value the caller sent.
std::string parse_error_text(std::string message) {
  static constexpr std::string_view kLastRead = "; last read: '";
  std::size_t at = message.find(kLastRead);
  if (at == std::string::npos) return message;
  std::size_t from = at + kLastRead.size();
  std::size_t to = message.size();
  if (to > from && message.back() == '\'') --to;
  std::string token = echo_text(std::string_view(message).substr(from, to - from));
  message.replace(from, to - from, token);
  return message;
}

}  // namespace

std::string json_text(const Json& v) {
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string json_text(const OrderedJson& v) {
  return v.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

Status check_json_depth(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) {
        // Only now, on the way out, count lines and characters for the place.
        std::size_t line = 1, column = 1;
        for (std::size_t k = 0; k <= i; ++k) {
          unsigned char b = static_cast<unsigned char>(text[k]);
          if (b == '\n') {
            ++line;
            column = 1;
          } else if ((b & 0xC0) != 0x80) {
            ++column;
          }
        }
        return Error("recursion limit exceeded at line " + std::to_string(line) + " column " +
                     std::to_string(column));
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return ok_status();
}

template <class J>
static Result<J> parse_as(std::string_view text) {
  if (auto deep = check_json_depth(text); !deep.ok()) return deep.error();
  try {
    return J::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    // parse_error for bad syntax; out_of_range for a number past a double's
    // range, which nlohmann throws even from a parse asked not to throw.
    return Error(parse_error_text(e.what()));
  }
}

Result<Json> parse_json(std::string_view text) { return parse_as<Json>(text); }
Result<OrderedJson> parse_ordered_json(std::string_view text) {
  return parse_as<OrderedJson>(text);
}

std::optional<Json> try_parse_json(std::string_view text) {
  if (!check_json_depth(text).ok()) return std::nullopt;
  try {
    Json v = Json::parse(text.begin(), text.end(), nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

const Json& json_member(const Json& v, std::string_view key) {
  static const Json kNull;
  if (!v.is_object()) return kNull;
  auto it = v.find(key);
  return it == v.end() ? kNull : *it;
}

}  // namespace vorlen
