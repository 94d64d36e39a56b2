// Kept messages and share items: their compact JSON text, reading it back in
// both forms, and the error texts of the reader.
#include "core/providers/kept.h"

#include <gtest/gtest.h>

using namespace vorlen;

namespace {

TEST(Kept, WrittenCompactlyWithEveryFieldAndReadBack) {
  std::vector<Kept> list{
      {"assistant", "chat", std::nullopt, "Here \"it\" is\n", {Block::Text{"Here"}}},
      {"user",
       "tool",
       "typewriter",
       "",
       {Block::ToolResult{"t1", "ask", "done", false, "typewriter"},
        Block::ToolUse{"t2", "ls", Json::parse(R"({"b":1,"a":[true]})")}}},
  };
  std::string text = kept_list_to_json(list);
  EXPECT_EQ(
      text,
      R"([{"role":"assistant","kind":"chat","peer":null,"text":"Here \"it\" is\n","blocks":[{"type":"text","text":"Here"}]},)"
      R"({"role":"user","kind":"tool","peer":"typewriter","text":"","blocks":[)"
      R"({"type":"tool_result","tool_use_id":"t1","name":"ask","content":"done","is_error":false,"peer":"typewriter"},)"
      R"({"type":"tool_use","id":"t2","name":"ls","input":{"a":[true],"b":1}}]}])");
  auto back = kept_list_from_json(text);
  ASSERT_TRUE(back.ok()) << back.error().render();
  EXPECT_EQ(*back, list);
  EXPECT_EQ(kept_list_to_json({}), "[]");
  EXPECT_EQ(kept_list_from_json(" \n[ ]\t")->size(), 0u);
}

TEST(Kept, ReadingForms) {
  // Keys in any order, extra keys dropped, no peer, a result without its
  // defaulted fields; and the array form.
  auto r = kept_list_from_json(
      R"([{"blocks":[{"type":"tool_result","tool_use_id":"t","content":"c"}],"extra":{"deep":[1]},"text":"x","kind":"chat","role":"user"},)"
      R"(["assistant","chat",null,"y",[]]])");
  ASSERT_TRUE(r.ok()) << r.error().render();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0], (Kept{"user",
                           "chat",
                           std::nullopt,
                           "x",
                           {Block::ToolResult{"t", "", "c", false, std::nullopt}}}));
  EXPECT_EQ((*r)[1], (Kept{"assistant", "chat", std::nullopt, "y", {}}));
  EXPECT_EQ(
      kept_list_to_json(*r),
      R"([{"role":"user","kind":"chat","peer":null,"text":"x","blocks":[{"type":"tool_result","tool_use_id":"t","name":"","content":"c","is_error":false,"peer":null}]},)"
      R"({"role":"assistant","kind":"chat","peer":null,"text":"y","blocks":[]}])");
}

TEST(Kept, ReadingErrors) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {R"([{"role":"user","kind":"chat","text":"x"}])",
       "missing field `blocks` at line 1 column 42"},
      {R"([{"role":"user","role":"user","kind":"chat","text":"x","blocks":[]}])",
       "duplicate field `role` at line 1 column 24"},
      {R"([{"role":5,"kind":"chat","text":"x","blocks":[]}])",
       "invalid type: integer `5`, expected a string at line 1 column 11"},
      {R"([{"role":"u","kind":"k","peer":7,"text":"x","blocks":[]}])",
       "invalid type: integer `7`, expected a string at line 1 column 33"},
      {R"([{"role":"u","kind":"k","text":"x","blocks":[{"type":"Text","text":"a"}]}])",
       "unknown variant `Text`, expected one of `text`, `tool_use`, `tool_result`, `opaque`, "
       "`image` at line 1 column 60"},
      {R"([["u","k",null,"x"]])",
       "invalid length 4, expected struct Kept with 5 elements at line 1 column 20"},
      {R"([["u","k",null,"x",[],1]])", "trailing characters at line 1 column 23"},
      {R"([7])", "invalid type: integer `7`, expected struct Kept at line 1 column 3"},
      {R"({"role":"u"})", "invalid type: map, expected a sequence at line 1 column 1"},
      {R"([] x)", "trailing characters at line 1 column 4"},
      {"[", "EOF while parsing a list at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto r = kept_list_from_json(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().render(), c.want) << c.text;
  }
  // Nesting is bounded across the whole text, blocks and their values included.
  std::string deep =
      R"([{"role":"u","kind":"k","text":"x","blocks":[{"type":"tool_use","id":"i","name":"n","input":)";
  deep += std::string(130, '[') + std::string(130, ']') + "}]}]";
  auto r = kept_list_from_json(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().render().starts_with("recursion limit exceeded")) << r.error().render();
}

TEST(ShareItems, WrittenAndRead) {
  std::vector<ShareItem> items{
      {"conversation", 4}, {"note", -9}, {"attachment", 9223372036854775807}};
  std::string text = share_items_to_json(items);
  EXPECT_EQ(
      text,
      R"([{"kind":"conversation","id":4},{"kind":"note","id":-9},{"kind":"attachment","id":9223372036854775807}])");
  EXPECT_EQ(*share_items_from_json(text), items);
  EXPECT_EQ(*share_items_from_json(R"([{"id":1,"kind":"note","x":null},["chat",2]])"),
            (std::vector<ShareItem>{{"note", 1}, {"chat", 2}}));

  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {R"([{"kind":"note","id":"4"}])",
       R"(invalid type: string "4", expected i64 at line 1 column 25)"},
      {R"([{"kind":"note","id":1.5}])",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 25"},
      {R"([{"kind":"note","id":9223372036854775808}])",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 41"},
      {R"([{"kind":"note"}])", "missing field `id` at line 1 column 17"},
      {R"([["note"]])",
       "invalid length 1, expected struct ShareItem with 2 elements at line 1 column 10"},
      {R"(["note"])",
       R"(invalid type: string "note", expected struct ShareItem at line 1 column 8)"},
  };
  for (const auto& c : cases) {
    auto r = share_items_from_json(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().render(), c.want) << c.text;
  }
}

}  // namespace
