// The strict JSON reader (values, syntax errors with their places, nesting
// limit) and the canonical compact writer.
#include "core/base/json_reader.h"

#include <gtest/gtest.h>

using namespace vorlen;

namespace {

Result<Json> read_whole(std::string_view text) {
  JsonReader r(text);
  Json v = VORLEN_TRY(r.read_value());
  VORLEN_TRY(r.finish());
  return v;
}

TEST(JsonReader, ReadsValuesAsTheWriterWritesThemBack) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {" {\"b\" : 1, \"a\":[true,false,null]} ", R"({"a":[true,false,null],"b":1})"},
      {R"({"k":1,"k":2})", R"({"k":2})"},  // a repeated key keeps its last value
      {"-0", "0"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551616", "1.8446744073709552e+19"},  // too big for an integer
      {"1.5e2", "150.0"},
      {"1e-400", "0.0"},
      {R"("\u00e9\ud83d\ude00\/\b\f")", "\"é😀/\\b\\f\""},
      {R"("\u0001\u001f\u007f")", "\"\\u0001\\u001f\x7f\""},
      {"[]", "[]"},
      {"{}", "{}"},
  };
  for (const auto& c : cases) {
    auto v = read_whole(c.in);
    ASSERT_TRUE(v.ok()) << c.in << ": " << v.error().render();
    EXPECT_EQ(compact_json(*v), c.out) << c.in;
  }
  auto big = read_whole("18446744073709551615");
  EXPECT_TRUE(big->is_number_unsigned());
  auto neg = read_whole("-5");
  EXPECT_TRUE(neg->is_number_integer() && !neg->is_number_unsigned());
}

TEST(JsonReader, SyntaxErrorsSayWhatAndWhere) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {"   ", "EOF while parsing a value at line 1 column 4"},
      {"[", "EOF while parsing a list at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 7"},
      {"\"abc", "EOF while parsing a string at line 1 column 5"},
      {"\"a\\x\"", "invalid escape at line 1 column 5"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid UTF-8 in string at line 1 column 2"},
      {"01", "trailing characters at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 3"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e999", "number out of range at line 1 column 6"},
      {"tru", "EOF while parsing a value at line 1 column 4"},
      {"nul!", "expected ident at line 1 column 4"},
      {"@", "expected value at line 1 column 1"},
      {"[1]\n\n  x", "trailing characters at line 3 column 3"},
      {"[\"é\", é]", "expected value at line 1 column 7"},  // columns count characters
  };
  for (const auto& c : cases) {
    auto v = read_whole(c.in);
    ASSERT_FALSE(v.ok()) << c.in;
    EXPECT_EQ(v.error().render(), c.want) << c.in;
  }
}

TEST(JsonReader, NestingStopsAtTheLimit) {
  auto nest = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(read_whole(nest(127)).ok());
  auto deep = read_whole(nest(128));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().render(), "recursion limit exceeded at line 1 column 129");
  // Far deeper texts fail the same way instead of exhausting the stack.
  EXPECT_FALSE(read_whole(std::string(100000, '[')).ok());
}

TEST(JsonReader, DescribesTheValueFound) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"null", "invalid type: null, expected a string at line 1 column 5"},
      {"true", "invalid type: boolean `true`, expected a string at line 1 column 5"},
      {"-7", "invalid type: integer `-7`, expected a string at line 1 column 3"},
      {"2.5", "invalid type: floating point `2.5`, expected a string at line 1 column 4"},
      {"[1]", "invalid type: sequence, expected a string at line 1 column 1"},
      {" {}", "invalid type: map, expected a string at line 1 column 2"},
  };
  for (const auto& c : cases) {
    JsonReader r(c.in);
    auto s = r.read_string();
    ASSERT_FALSE(s.ok()) << c.in;
    EXPECT_EQ(s.error().render(), c.want);
  }
}

TEST(JsonWriter, EscapesOnlyWhatItMustAndMendsBadUtf8) {
  std::string out;
  append_json_string(out, "q\"b\\/\n\r\t\b\f\x01 é ☃");
  EXPECT_EQ(out, "\"q\\\"b\\\\/\\n\\r\\t\\b\\f\\u0001 é ☃\"");
  out.clear();
  append_json_string(out,
                     "a\xff"
                     "b\xed\xa0\x80");  // a stray byte, an encoded surrogate
  EXPECT_EQ(out,
            "\"a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"");
  EXPECT_TRUE(read_whole(out).ok());
}

}  // namespace
