// JSON text helpers; see json.h.
#include "core/base/json.h"

namespace vorlen {

std::string json_text(const Json& v) {
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string json_text(const OrderedJson& v) {
  return v.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

template <class J>
static Result<J> parse_as(std::string_view text) {
  try {
    return J::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    // parse_error for bad syntax; out_of_range for a number past a double's
    // range, which nlohmann throws even from a parse asked not to throw.
    return Error(e.what());
  }
}

Result<Json> parse_json(std::string_view text) { return parse_as<Json>(text); }
Result<OrderedJson> parse_ordered_json(std::string_view text) {
  return parse_as<OrderedJson>(text);
}

std::optional<Json> try_parse_json(std::string_view text) {
  try {
    Json v = Json::parse(text.begin(), text.end(), nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace vorlen
