// JSON on nlohmann: `Json` keeps its keys sorted (operation results, maps built
// at run time); `OrderedJson` keeps them in the order they were set (records a
// writer lays out field by field). Outside bytes are read into typed records
// at the edge; the rest of the code does not poke at raw JSON.
#pragma once

#include <cstddef>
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

// Arrays and objects nest at most this deep in JSON read from outside. A
// deeper text is refused before any parser or copy recurses into it, so a
// stranger's "[[[[…" cannot exhaust the stack.
inline constexpr std::size_t kMaxJsonDepth = 127;

// Fails with "recursion limit exceeded at line L column C" (the place of the
// bracket one level too deep) when the text nests deeper than kMaxJsonDepth;
// a linear scan that reads nothing else, so text that is not JSON passes it
// for the parser to refuse.
Status check_json_depth(std::string_view text);

// Parses a whole text; the error says where it failed. The three parsers
// below refuse nesting past kMaxJsonDepth like any other bad text.
Result<Json> parse_json(std::string_view text);
Result<OrderedJson> parse_ordered_json(std::string_view text);

// Parses leniently: anything that is not JSON yields nullopt.
std::optional<Json> try_parse_json(std::string_view text);

// The member `key` of an object, or null when `v` is no object or has none.
const Json& json_member(const Json& v, std::string_view key);

}  // namespace vorlen
