// The depth limit of the JSON parsers, and a seeded fuzz run of them with
// deep and wide inputs: every text ends in a value or an error, never in a
// stack overflow, and a value that reads writes back to itself.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/base/json.h"
#include "core/base/json_reader.h"
#include "tests/fuzz/shapes.h"

namespace vorlen {
namespace {

using fuzz::nested;

// How deep a value nests, without recursing.
std::size_t depth_of(const Json& root) {
  std::size_t deepest = 0;
  std::vector<std::pair<const Json*, std::size_t>> todo = {{&root, 0}};
  while (!todo.empty()) {
    auto [v, d] = todo.back();
    todo.pop_back();
    if (!v->is_array() && !v->is_object()) continue;
    deepest = std::max(deepest, d + 1);
    for (const Json& child : *v) todo.emplace_back(&child, d + 1);
  }
  return deepest;
}

TEST(JsonDepth, RefusesNestingPastTheLimitAndSaysWhere) {
  struct Case {
    std::string text;
    const char* error;  // nullptr: within the limit
  } cases[] = {
      {nested(kMaxJsonDepth), nullptr},
      {nested(kMaxJsonDepth, true), nullptr},
      {nested(kMaxJsonDepth + 1), "recursion limit exceeded at line 1 column 129"},
      {"\n  " + nested(kMaxJsonDepth + 1), "recursion limit exceeded at line 2 column 131"},
      {R"({"é":)" + nested(kMaxJsonDepth), "recursion limit exceeded at line 1 column 133"},
      // Brackets inside texts, escaped quotes included, are not nesting.
      {"[\"" + std::string(500, '[') + "\\\"" + std::string(500, '{') + "\"]", nullptr},
      // Closing brackets give depth back, so many shallow values pass.
      {fuzz::wide_list(100000), nullptr},
      // A stray closer does not buy extra depth for what follows.
      {"]]]]" + nested(kMaxJsonDepth + 1), "recursion limit exceeded at line 1 column 133"},
  };
  for (const Case& c : cases) {
    auto checked = check_json_depth(c.text);
    auto parsed = parse_json(c.text);
    if (!c.error) {
      EXPECT_TRUE(checked.ok()) << checked.error().render();
      EXPECT_TRUE(parsed.ok()) << parsed.error().render();
      EXPECT_TRUE(try_parse_json(c.text).has_value());
      continue;
    }
    ASSERT_FALSE(checked.ok()) << c.error;
    EXPECT_EQ(checked.error().message(), c.error);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().message(), c.error);
    EXPECT_FALSE(parse_ordered_json(c.text).ok());
    EXPECT_FALSE(try_parse_json(c.text).has_value());
  }
}

// The streaming reader and the whole-text parsers draw the line at the same
// depth.
TEST(JsonDepth, TheStreamingReaderAgrees) {
  for (std::size_t depth : {kMaxJsonDepth, kMaxJsonDepth + 1}) {
    std::string text = nested(depth);
    JsonReader r(text);
    EXPECT_EQ(r.read_value().ok(), parse_json(text).ok()) << depth;
  }
}

void read_one(std::string_view text) {
  auto parsed = parse_json(text);
  EXPECT_EQ(parse_ordered_json(text).ok(), parsed.ok());
  EXPECT_EQ(try_parse_json(text).has_value(), parsed.ok());
  JsonReader r(text);
  auto streamed = r.read_value();
  if (!parsed.ok()) {
    EXPECT_FALSE(parsed.error().message().empty());
    return;
  }
  EXPECT_LE(depth_of(*parsed), kMaxJsonDepth);
  auto again = parse_json(json_text(*parsed));
  ASSERT_TRUE(again.ok()) << text.substr(0, 200);
  EXPECT_EQ(*again, *parsed);
  if (streamed.ok()) {
    EXPECT_EQ(compact_json(*streamed), compact_json(*parsed));
  }
}

TEST(JsonFuzz, DeepAndWideShapes) {
  for (const std::string& shape : fuzz::deep_and_wide()) {
    read_one(shape);
    read_one(R"({"a":[1,)" + shape + "]}");
  }
}

TEST(JsonFuzz, BracketNoise) {
  std::mt19937_64 rng(0x7e57d3e9);
  for (int i = 0; i < 20000; ++i) {
    std::size_t n = std::uniform_int_distribution<std::size_t>(0, i % 100 == 0 ? 4000 : 300)(rng);
    read_one(fuzz::bracket_noise(rng, n));
  }
}

}  // namespace
}  // namespace vorlen
