// The Unicode helpers and the two JSON writers: the cases where a byte-wise
// or ASCII-only shortcut would give a different answer.
#include <gtest/gtest.h>

#include <string>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/base/unicode.h"

namespace vorlen {
namespace {

TEST(Unicode, FullLowerCasing) {
  const std::pair<const char*, const char*> cases[] = {
      {"HeLLo", "hello"}, {"STRASSE", "strasse"},
      {"ÀÉÎÕÜ", "àéîõü"}, {"İ", "i\xcc\x87"},  // dotted capital I: i + combining dot above
      {"ΣΟΦΊΑ", "σοφία"}, {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(to_lower(in), out) << in;
}

TEST(Unicode, TrimAndSplitUseUnicodeWhiteSpace) {
  // U+00A0 no-break space, U+3000 ideographic space, U+2003 em space.
  EXPECT_EQ(trim("\xc2\xa0 a b\t\xe3\x80\x80\n"), "a b");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim_start("  x "), "x ");
  EXPECT_EQ(trim_end("  x "), "  x");
  auto words = split_white_space(" one\xe2\x80\x83two  three\xc2\xa0");
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[0], "one");
  EXPECT_EQ(words[1], "two");
  EXPECT_EQ(words[2], "three");
}

TEST(Unicode, CountingAndCuttingByCharacters) {
  std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z";  // a é € 😀 z
  EXPECT_EQ(char_count(text), 5u);
  EXPECT_EQ(take_chars(text, 0), "");
  EXPECT_EQ(take_chars(text, 2), "a\xc3\xa9");
  EXPECT_EQ(take_chars(text, 4), "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  EXPECT_EQ(take_chars(text, 99), text);
  EXPECT_EQ(to_utf8(to_u32(text)), text);
  EXPECT_TRUE(is_valid_utf8(text));
  EXPECT_FALSE(is_valid_utf8("\xc3"));
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // a surrogate
}

// One quoting routine writes JSON for the records, the codex settings and the
// TOML of the settings file; each rule changes only the bytes it names.
TEST(Quoting, EachRuleChangesOnlyItsOwnBytes) {
  const std::string text("a\"\\\b\f\n\r\t\x01\x1f\x7f\xc3\xa9\xff", 14);
  struct Case {
    QuoteRules rules;
    std::string want;
  };
  const Case cases[] = {
      {{}, "\"a\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9\xff\""},
      {{.upper_hex = true, .escape_del = true},
       "\"a\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001F\\u007F\xc3\xa9\xff\""},
      {{.mend_utf8 = true}, "\"a\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9\xef\xbf\xbd\""},
  };
  for (const Case& c : cases) {
    std::string out = "kept:";
    append_quoted(out, text, c.rules);
    EXPECT_EQ(out, "kept:" + c.want);
  }
}

// A value an error repeats: short printable text as it came, anything that
// would break the line written visibly, and a long value cut by characters.
TEST(EchoText, OneShortLineThatStillShowsTheValue) {
  const std::string eighty(kEchoChars, 'y');
  std::string euro_signs;
  for (std::size_t i = 0; i <= kEchoChars; ++i) euro_signs += "\xe2\x82\xac";
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"quarry", "quarry"},
      {"a \"b\" \\c \xc3\xa9\xf0\x9f\x98\x80", "a \"b\" \\c \xc3\xa9\xf0\x9f\x98\x80"},
      {eighty, eighty},
      {eighty + "z", eighty + " \u2026"},
      {euro_signs, euro_signs.substr(0, 3 * kEchoChars) + " \u2026"},
      {"a\nb\r\tc", "a\\nb\\r\\tc"},
      {std::string("q\0", 2), "q\\0"},
      {"\x1b[31m\x7f", "\\u{1b}[31m\\u{7f}"},
      {"x\xc2\x85y\xe2\x80\xa8z\xe2\x80\xa9", "x\\u{85}y\\u{2028}z\\u{2029}"},
      {"ok\xff\xc3", "ok\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(echo_text(in), want) << in.substr(0, 40);
  // Escapes make a value longer, never past a bound: every character of the
  // longest escape counted.
  EXPECT_LE(echo_text(std::string(1'000'000, '\x01')).size(), kEchoChars * 6 + 4);
  // The quoted form a reading error shows keeps to one line the same way.
  EXPECT_EQ(debug_quoted("a\"\\\n\x7f\xc2\x85\xe2\x80\xa8\xc3\xa9\xff"),
            "\"a\\\"\\\\\\n\\u{7f}\\u{85}\\u{2028}\xc3\xa9\xff\"");
}

// A name the person or a model gives is judged as it stands: each thing
// that would break its one line found, whatever else it holds; letters of
// any script and emoji are names like any other.
TEST(Names, FaultsAndMending) {
  const std::string eighty_emoji = [] {
    std::string s;
    for (int i = 0; i < 80; ++i) s += "\xf0\x9f\x8c\xb2";  // U+1F332, four bytes
    return s;
  }();
  struct Case {
    std::string name;
    NameFault fault;   // judged with a bound of 80
    std::string kept;  // mended to 80
  };
  const Case cases[] = {
      {"Mill", NameFault::none, "Mill"},
      {"M\xc3\xbchlbach \xe6\x9d\x91", NameFault::none, "M\xc3\xbchlbach \xe6\x9d\x91"},
      {eighty_emoji, NameFault::none, eighty_emoji},
      {eighty_emoji + "x", NameFault::too_long, eighty_emoji},
      {"", NameFault::blank, ""},
      {"Mill\nTown", NameFault::control, "MillTown"},
      {"Mill\tTown", NameFault::control, "MillTown"},
      {std::string("Mill\0", 5), NameFault::control, "Mill"},
      {"\x1b[2JMill", NameFault::control, "[2JMill"},
      {"Mill\x7f", NameFault::control, "Mill"},
      {"Mill\xc2\x9b", NameFault::control, "Mill"},
      {"Mill\xe2\x80\xa8Town\xe2\x80\xa9", NameFault::control, "MillTown"},
      {"Mill\xff", NameFault::not_text, "Mill\xef\xbf\xbd"},
      {"\xed\xa0\x80", NameFault::not_text, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\n \x01 ", NameFault::control, ""},
      {" \x01Mill\x02 ", NameFault::control, "Mill"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(name_fault(c.name, 80), c.fault) << echo_text(c.name);
    EXPECT_EQ(mend_name(c.name, 80), c.kept) << echo_text(c.name);
    EXPECT_EQ(name_fault(c.kept, 80) == NameFault::none || c.kept.empty(), true)
        << echo_text(c.kept);
  }
  // A name of megabytes is judged where it stands; a cut that ends in
  // white space is trimmed again.
  EXPECT_EQ(name_fault(std::string(8'000'000, 'a'), 80), NameFault::too_long);
  EXPECT_EQ(mend_name(std::string(79, 'a') + "  b", 80), std::string(79, 'a'));
  EXPECT_EQ(name_refusal(NameFault::control, "a name", "give it a name", 80, "a\nb"),
            "a name can't hold line breaks or control characters: a\\nb");
  EXPECT_EQ(name_refusal(NameFault::blank, "a name", "give it a name", 80, ""), "give it a name");
}

// Header names and codings compare ASCII letters regardless of case, and
// nothing else: a byte past ASCII or a length apart never matches.
TEST(AsciiText, CaseAndVisibility) {
  EXPECT_TRUE(ascii_iequals("Content-Type", "content-TYPE"));
  EXPECT_TRUE(ascii_iequals("", ""));
  EXPECT_FALSE(ascii_iequals("gzip", "gzip "));
  EXPECT_FALSE(ascii_iequals("\xc3\x89", "\xc3\xa9"));  // É and é
  EXPECT_FALSE(ascii_iequals("[", "{"));                // 0x5B is no letter
  EXPECT_TRUE(visible_ascii("text/html;\tcharset=utf-8 ~"));
  EXPECT_FALSE(visible_ascii("a\x7f"));
  EXPECT_FALSE(visible_ascii("a\r\nb"));
  EXPECT_FALSE(visible_ascii("caf\xc3\xa9"));
}

TEST(Json, SortedAndDeclarationOrderWriters) {
  Json sorted;
  sorted["b"] = 1;
  sorted["a"] = "é";
  EXPECT_EQ(json_text(sorted), R"({"a":"é","b":1})");
  OrderedJson ordered;
  ordered["type"] = "chat";
  ordered["b"] = 1;
  ordered["a"] = nullptr;
  EXPECT_EQ(json_text(ordered), R"({"type":"chat","b":1,"a":null})");
  // Invalid UTF-8 is replaced, not thrown.
  Json bad = std::string("x\xff");
  EXPECT_EQ(json_text(bad), "\"x\xef\xbf\xbd\"");
}

TEST(Json, ParseReportsWhereItFailed) {
  EXPECT_TRUE(parse_json(R"({"a":[1,2]})").ok());
  auto r = parse_json(R"({"a":)");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().render().find("parse error"), std::string::npos) << r.error().render();
  EXPECT_FALSE(try_parse_json("nope").has_value());
  // The text the parser last read is a string of the input: it is cut, so a
  // huge bad string makes a short error that still says where it failed.
  auto huge = parse_json("[\"" + std::string(100'000, 'x') + "\\q\"]");
  ASSERT_FALSE(huge.ok());
  const std::string said = huge.error().render();
  EXPECT_LT(said.size(), 400u) << said.substr(0, 400);
  EXPECT_NE(said.find("invalid string"), std::string::npos) << said.substr(0, 400);
  EXPECT_NE(said.find("last read: '\"xxx"), std::string::npos) << said.substr(0, 400);
}

// A number past a double's range is a peer's bad input, not a crash.
TEST(Json, NumbersPastADoublesRangeFailQuietly) {
  for (const char* text : {"[1e400]", "-1e999", R"({"a":{"b":[2e308]}})"}) {
    EXPECT_FALSE(parse_json(text).ok()) << text;
    EXPECT_FALSE(parse_ordered_json(text).ok()) << text;
    EXPECT_FALSE(try_parse_json(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace vorlen
