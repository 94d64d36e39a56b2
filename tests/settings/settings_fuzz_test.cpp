// Settings texts from outside (a restored backup's) read within bounds: keys
// nested past the bound of dots on a line are refused before the parser
// builds them, by the reader, the keyed edit and the backup's secret-less
// copy alike; and a seeded random driver over settings texts and deep and
// wide shapes ends every input in settings or one error text. Seeds are
// fixed, so a failure reproduces.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/settings/settings.h"
#include "core/settings/settings_internal.h"
#include "tests/settings/settings_test_util.h"

namespace vorlen {
namespace {

using settings_detail::EditableToml;
using settings_detail::kMaxDotsOnALine;
using ::testing::HasSubstr;

std::string dotted_key(std::size_t dots) {
  std::string key = "a";
  for (std::size_t i = 0; i < dots; ++i) key += ".a";
  return key;
}

std::string repeated(std::string_view part, std::size_t n) {
  std::string out;
  out.reserve(part.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += part;
  return out;
}

// Each case is read by all three readers of a settings text. Past the
// bound, the error names the line; the secret-less copy gives no text.
TEST(SettingsDepth, DotsOnALineAreBounded) {
  struct Case {
    const char* name;
    std::string text;
    bool reads;
  } cases[] = {
      {"a key at the bound", "theme = \"x\"\n" + dotted_key(kMaxDotsOnALine) + " = 1\n", true},
      {"a key past the bound", "theme = \"x\"\n" + dotted_key(kMaxDotsOnALine + 1) + " = 1\n",
       false},
      {"a header far past it", "[" + dotted_key(100000) + "]\nx = 1\n", false},
      {"quoted keys", "[" + repeated("\"a\".", 100000) + "a]\n", false},
      {"a dotted key under a header at the bound",
       "[" + dotted_key(kMaxDotsOnALine - 1) + "]\n" + dotted_key(kMaxDotsOnALine) + " = 1\n",
       true},
      {"dots in a string count too", "theme = \"" + std::string(kMaxDotsOnALine + 1, '.') + "\"\n",
       false},
      {"many lines each within it", repeated("# " + std::string(kMaxDotsOnALine, '.') + "\n", 64),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& text = c.text;
    auto read = parse_settings_toml(text);
    auto doc = EditableToml::parse(text);
    if (c.reads) {
      EXPECT_TRUE(read.ok()) << read.error().render().substr(0, 200);
      EXPECT_TRUE(doc.ok());
      EXPECT_FALSE(settings_text_without_secrets(text).empty());
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_THAT(read.error().render().substr(0, 60), HasSubstr("TOML parse error at line "));
      EXPECT_THAT(read.error().render(),
                  HasSubstr("dots on one line; keys nested that deep are not read"));
      EXPECT_FALSE(doc.ok());
      EXPECT_EQ(settings_text_without_secrets(text), "");
    }
  }
}

using Rng = std::mt19937_64;

std::size_t pick(Rng& rng, std::size_t n) {
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

const std::vector<std::string> kAtoms = {
    ".",
    "[",
    "]",
    "[[",
    "]]",
    "{",
    "}",
    "=",
    ",",
    "\"",
    "'",
    "\"\"\"",
    "'''",
    "\n",
    "#",
    "a.b.c",
    "\"k\".",
    "1.5",
    "inf",
    "1979-05-27T07:32:00Z",
    "\\",
    "\xff",
    "\xc3\xa9",
    "api_key = \"k\"",
    "[prices.\"m\"]",
    "[phone]",
    "port = 70000",
    "true",
};

// Every input ends in settings or one error text.
void read_one(const std::string& text) {
  auto r = parse_settings_toml(text);
  if (!r.ok()) {
    EXPECT_THAT(r.error().render(), HasSubstr("TOML parse error at line "));
  }
  (void)EditableToml::parse(text);
  (void)settings_text_without_secrets(text);
}

TEST(SettingsFuzz, MutatedSettingsTexts) {
  const std::vector<std::string> seeds = {
      settings_template(),
      "default_model = \"m\"\n[anthropic]\napi_key = \"k\"\n[prices.\"m\"]\ninput = 1\n"
      "output = 2\n",
      "phone = [\"u\", 1, \"22-7\"]\nprices = { m = [1, 2] }\n",
  };
  Rng rng(20261217);
  for (int i = 0; i < 3000; ++i) {
    std::string text = seeds[pick(rng, seeds.size())];
    for (std::size_t edits = 1 + pick(rng, 8); edits > 0; --edits) {
      std::size_t at = pick(rng, text.size() + 1);
      switch (pick(rng, 3)) {
        case 0: text.insert(at, kAtoms[pick(rng, kAtoms.size())]); break;
        case 1:
          if (at < text.size()) text.erase(at, 1 + pick(rng, 8));
          break;
        default:
          if (at < text.size()) text[at] = static_cast<char>(pick(rng, 256));
      }
    }
    read_one(text);
  }
}

TEST(SettingsFuzz, DeepAndWideShapes) {
  const std::size_t far = 100000;
  const std::vector<std::string> shapes = {
      "x = " + repeated("[", 300) + "1" + repeated("]", 300),
      "x = " + repeated("[", far),
      "x = " + repeated("{a=", 300) + "1" + repeated("}", 300),
      "x = " + repeated("{a=", far),
      "x = {" + dotted_key(kMaxDotsOnALine) + " = " + repeated("{b=", 250) + "1" +
          repeated("}", 250) + "}",
      dotted_key(far) + " = 1",
      repeated("[[t]]\n", far),
      repeated("k = 1\n", far),
      "theme = \"" + std::string(1 << 20, 'x') + "\"",
      "theme = \"" + repeated("\\u00e9", far) + "\"",
  };
  for (const std::string& s : shapes) {
    SCOPED_TRACE(s.substr(0, 40));
    read_one(s);
  }
  // Many distinct keys and price tables.
  std::string wide;
  for (std::size_t i = 0; i < 20000; ++i) {
    wide += "[prices.\"m" + std::to_string(i) + "\"]\ninput = 1\noutput = 2\n";
  }
  read_one(wide);
}

}  // namespace
}  // namespace vorlen
