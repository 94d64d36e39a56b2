// Mending what a model wrote badly before its JSON is parsed: lone surrogate
// escapes and bytes that are not UTF-8 become U+FFFD, and everything else,
// pairs and escaped backslashes included, is left exactly as it was.
#include "core/providers/model_json.h"

#include <gtest/gtest.h>

using namespace vorlen;
using namespace vorlen::providers;

namespace {

// U+FFFD
const std::string kMended = "\xEF\xBF\xBD";

TEST(ModelJson, LoneSurrogateEscapesAreMended) {
  struct Case {
    const char* name;
    std::string in;
    std::optional<std::string> want;  // none: nothing to mend
  } cases[] = {
      {"lone high", R"("a\ud800b")", R"("a\uFFFDb")"},
      {"lone low", R"("\uDC00")", R"("\uFFFD")"},
      {"high at the very end", R"("\uD83D)", R"("\uFFFD)"},
      {"two highs, then a low: the first is lone", R"("\ud83d\ud83d\ude00")",
       R"("\uFFFD\ud83d\ude00")"},
      {"high followed by a non-surrogate escape", R"("\ud800\u0041")", R"("\uFFFD\u0041")"},
      {"a pair", R"("\ud83d\ude00")", std::nullopt},
      {"an escaped backslash before u", R"("\\ud800")", std::nullopt},
      {"an escaped backslash, then a lone one", R"("\\\ud800")", R"("\\\uFFFD")"},
      {"ordinary escapes", R"({"a":"\n\"\u00e9\/"})", std::nullopt},
      {"a short escape", R"("\ud80")", std::nullopt},  // the parser refuses it
      {"no escapes", R"({"type":"ping"})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mend_lone_surrogates(c.in), c.want) << c.name;
  }
}

TEST(ModelJson, ParsingKeepsTheRestOfTheText) {
  struct Case {
    const char* name;
    std::string in;
    std::optional<Json> want;
  } cases[] = {
      {"lone surrogate", R"({"text":"half \ud800 rest"})",
       Json{{"text", "half " + kMended + " rest"}}},
      {"a byte that is not UTF-8", "{\"text\":\"caf\xE9!\"}",
       Json{{"text", "caf" + kMended + "!"}}},
      {"a character cut at the end of a string", "{\"text\":\"\xE2\x82\"}",
       Json{{"text", kMended}}},
      {"a pair stays a character", R"(["\ud83d\ude00"])", Json::array({"\xF0\x9F\x98\x80"})},
      {"not JSON", "data", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_model_json(c.in), c.want) << c.name;
  }
}

}  // namespace
