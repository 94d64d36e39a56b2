// JSON on nlohmann: `Json` keeps its keys sorted (operation results, maps built
// at run time); `OrderedJson` keeps them in the order they were set (records a
// writer lays out field by field). Outside bytes are read into typed records
// at the edge; the rest of the code does not poke at raw JSON.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace vorlen {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Compact text, UTF-8 kept as it is; invalid UTF-8 is replaced, never thrown.
std::string json_text(const Json& v);
std::string json_text(const OrderedJson& v);

// Parses a whole text; the error says where it failed.
Result<Json> parse_json(std::string_view text);
Result<OrderedJson> parse_ordered_json(std::string_view text);

// Parses leniently: anything that is not JSON yields nullopt.
std::optional<Json> try_parse_json(std::string_view text);

}  // namespace vorlen
