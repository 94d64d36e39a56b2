// Content blocks: the compact JSON form, the lenient-but-strict reader, its
// error texts with their places, and the nesting limit.
#include "core/providers/blocks.h"

#include <gtest/gtest.h>

using namespace vorlen;

namespace {

std::string rewrite(std::string_view text) {
  auto blocks = blocks_from_json(text);
  if (!blocks.ok()) return "error: " + blocks.error().render();
  return blocks_to_json(*blocks);
}

// Every variant, with texts that need escaping and JSON values of every kind.
constexpr std::string_view kCanonical =
    R"([{"type":"text","text":"hi \"there\"\n\tC:\\ é/☃\u0001"},)"
    R"({"type":"tool_use","id":"toolu_1","name":"ask","input":{"a":[1,-2,2.5,true,null],"b":{"c":"d"}}},)"
    R"({"type":"tool_result","tool_use_id":"toolu_1","name":"ask","content":"done","is_error":true,"peer":"typewriter"},)"
    R"({"type":"tool_result","tool_use_id":"t2","name":"","content":"","is_error":false,"peer":null},)"
    R"({"type":"opaque","provider":"anthropic","raw":{"signature":"x","thinking":"y","type":"thinking"}},)"
    R"({"type":"image","path":"/home/u/a.jpg","media_type":"image/jpeg","name":"a.jpg"}])";

TEST(Blocks, RoundTripByteForByteInEveryVariant) {
  auto blocks = blocks_from_json(kCanonical);
  ASSERT_TRUE(blocks.ok()) << blocks.error().render();
  EXPECT_EQ(blocks_to_json(*blocks), kCanonical);

  std::vector<Block> built = {
      Block::Text{"hi \"there\"\n\tC:\\ é/☃\x01"},
      Block::ToolUse{"toolu_1", "ask", Json::parse(R"({"b":{"c":"d"},"a":[1,-2,2.5,true,null]})")},
      Block::ToolResult{"toolu_1", "ask", "done", true, "typewriter"},
      Block::ToolResult{"t2", "", "", false, std::nullopt},
      Block::Opaque{"anthropic",
                    Json::parse(R"({"type":"thinking","thinking":"y","signature":"x"})")},
      Block::Image{"/home/u/a.jpg", "image/jpeg", "a.jpg"},
  };
  EXPECT_EQ(*blocks, built);
  EXPECT_EQ(blocks_to_json(built), kCanonical);
  EXPECT_EQ(blocks_to_json({}), "[]");
}

TEST(Blocks, ReaderTakesAnyKeyOrderDefaultsAndTheArrayForm) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      // defaults; written back with all five fields
      {R"([{"type":"tool_result","tool_use_id":"t","content":"c"}])",
       R"([{"type":"tool_result","tool_use_id":"t","name":"","content":"c","is_error":false,"peer":null}])"},
      // the tag last, keys that are not fields dropped
      {R"([{"text":"x","extra":[1,{"z":1}],"id":"no","type":"text"}])",
       R"([{"type":"text","text":"x"}])"},
      // null is a value for input and raw; a null peer is absent
      {R"([{"type":"tool_use","id":"i","name":"n","input":null}])",
       R"([{"type":"tool_use","id":"i","name":"n","input":null}])"},
      {R"([{"raw":null,"provider":"p","type":"opaque"}])",
       R"([{"type":"opaque","provider":"p","raw":null}])"},
      {R"([{"type":"tool_result","tool_use_id":"t","content":"c","peer":null,"is_error":true}])",
       R"([{"type":"tool_result","tool_use_id":"t","name":"","content":"c","is_error":true,"peer":null}])"},
      // object keys sorted, a repeated key keeps its last value, layout dropped
      {R"([{"type":"tool_use","id":"i","name":"n","input":{ "b" : 1 , "a" : {"y":2,"x":1}, "b" : 3 }}])",
       R"([{"type":"tool_use","id":"i","name":"n","input":{"a":{"x":1,"y":2},"b":3}}])"},
      // the array form
      {R"([["text","hi"]])", R"([{"type":"text","text":"hi"}])"},
      {R"([["tool_result","t","n","c"]])",
       R"([{"type":"tool_result","tool_use_id":"t","name":"n","content":"c","is_error":false,"peer":null}])"},
      {R"([["tool_result","t","n","c",true,"mayor"]])",
       R"([{"type":"tool_result","tool_use_id":"t","name":"n","content":"c","is_error":true,"peer":"mayor"}])"},
      {R"([["image","p","image/jpeg","n"],["opaque","anthropic",{"k":[]}]])",
       R"([{"type":"image","path":"p","media_type":"image/jpeg","name":"n"},{"type":"opaque","provider":"anthropic","raw":{"k":[]}}])"},
      // white space around the list
      {" \r\n[ ]\t\n", "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite(c.in), c.out) << c.in;
}

TEST(Blocks, ReaderErrorsCarryTheirTextsAndPlaces) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"{}", "invalid type: map, expected a sequence at line 1 column 1"},
      {R"("x")", "invalid type: string \"x\", expected a sequence at line 1 column 4"},
      {"[1]",
       "invalid type: integer `1`, expected internally tagged enum Block at line 1 column 3"},
      {"[null]", "invalid type: null, expected internally tagged enum Block at line 1 column 6"},
      {R"([{"text":"x"}])", "missing field `type` at line 1 column 14"},
      {R"([{"type":"text","type":"text","text":"x"}])",
       "duplicate field `type` at line 1 column 24"},
      {R"([{"type":1}])",
       "invalid type: integer `1`, expected variant identifier at line 1 column 11"},
      {R"([{"type":"Text","text":"x"}])",
       "unknown variant `Text`, expected one of `text`, `tool_use`, `tool_result`, `opaque`, "
       "`image` "
       "at line 1 column 16"},
      {R"([{"type":"tool_use","id":"i","name":"n"}])", "missing field `input` at line 1 column 41"},
      {R"([{"type":"opaque","provider":"p"}])", "missing field `raw` at line 1 column 34"},
      {R"([{"name":"n","type":"image","path":"p"}])",
       "missing field `media_type` at line 1 column 40"},
      {R"([{"type":"text","text":"a","text":"b"}])", "duplicate field `text` at line 1 column 39"},
      {R"([{"type":"text","text":5}])",
       "invalid type: integer `5`, expected a string at line 1 column 26"},
      {R"([{"type":"tool_result","tool_use_id":"t","content":"c","peer":3}])",
       "invalid type: integer `3`, expected a string at line 1 column 65"},
      {R"([{"type":"tool_result","tool_use_id":"t","content":"c","is_error":"yes"}])",
       "invalid type: string \"yes\", expected a boolean at line 1 column 73"},
      {R"([[]])", "missing field `type` at line 1 column 4"},
      {R"([[1]])", "invalid type: integer `1`, expected variant identifier at line 1 column 4"},
      {R"([["text"]])",
       "invalid length 0, expected struct variant Block::Text with 1 element at line 1 column 10"},
      {R"([["tool_use","i","n"]])",
       "invalid length 2, expected struct variant Block::ToolUse with 3 elements at line 1 column "
       "22"},
      {R"([["tool_result","t"]])",
       "invalid length 2, expected struct variant Block::ToolResult with 5 elements at line 1 "
       "column 21"},
      {R"([["opaque"]])",
       "invalid length 0, expected struct variant Block::Opaque with 2 elements at line 1 column "
       "12"},
      {R"([["image","p","m"]])",
       "invalid length 2, expected struct variant Block::Image with 3 elements at line 1 column "
       "19"},
      {R"([["text","a","b"]])",
       "invalid length 2, expected 1 element in sequence at line 1 column 18"},
      {R"([["opaque","p",null,1,[2]]])",
       "invalid length 4, expected 2 elements in sequence at line 1 column 27"},
      {R"([["text",5]])", "invalid type: integer `5`, expected a string at line 1 column 11"},
      {"[] x", "trailing characters at line 1 column 4"},
      {"[]]", "trailing characters at line 1 column 3"},
      {"", "EOF while parsing a value at line 1 column 1"},
      {R"([{"type":"text")", "EOF while parsing an object at line 1 column 16"},
      {"[\n  {\"type\": \"text\"}\n]", "missing field `text` at line 2 column 19"},
  };
  for (const auto& c : cases) {
    auto blocks = blocks_from_json(c.in);
    ASSERT_FALSE(blocks.ok()) << c.in;
    EXPECT_EQ(blocks.error().render(), c.want) << c.in;
  }
}

TEST(Blocks, NestingDeeperThanTheLimitIsRefused) {
  // The list and the block object are two levels; the input adds the rest.
  auto with_input_depth = [](int n) {
    return R"([{"type":"tool_use","id":"i","name":"n","input":)" + std::string(n, '[') +
           std::string(n, ']') + "}]";
  };
  EXPECT_TRUE(blocks_from_json(with_input_depth(125)).ok());
  auto deep = blocks_from_json(with_input_depth(126));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().render(), "recursion limit exceeded at line 1 column 175");
}

TEST(Blocks, TagNamesTheVariant) {
  std::vector<std::pair<Block, std::string_view>> cases = {
      {Block::Text{}, "text"},
      {Block::ToolUse{}, "tool_use"},
      {Block::ToolResult{}, "tool_result"},
      {Block::Opaque{}, "opaque"},
      {Block::Image{}, "image"},
  };
  for (const auto& [b, tag] : cases) EXPECT_EQ(b.tag(), tag);
}

}  // namespace
