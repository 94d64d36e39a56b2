// Reading settings texts: defaults, lenient keys, strict types, the array
// form of sections and prices, the error texts, and secrets kept out of them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "core/settings/settings.h"
#include "tests/settings/settings_test_util.h"

namespace vorlen {
namespace {

using ::testing::HasSubstr;
using testing::must;
using ::testing::Not;

TEST(SettingsRead, EmptyTextIsTheDefaults) {
  Settings s = must(parse_settings_toml(""));
  EXPECT_EQ(s, default_settings());
  EXPECT_EQ(s.default_model, "claude-haiku-5-5");
  EXPECT_EQ(s.reference_model, "claude-sonnet-5-5");
  EXPECT_EQ(s.daily_budget, 5.0);
  EXPECT_EQ(s.sandbox_mode, "restricted");
  EXPECT_EQ(s.phone.port, 7777);
  EXPECT_TRUE(s.usage_count);
  EXPECT_FALSE(s.anthropic.api_key.has_value());
  EXPECT_TRUE(s.prices.empty());
}

TEST(SettingsRead, ValidTexts) {
  struct Case {
    const char* name;
    const char* text;
    std::function<void(const Settings&)> check;
  };
  const Case cases[] = {
      {"usage_count false", "usage_count = false",
       [](const Settings& s) { EXPECT_FALSE(s.usage_count); }},
      {"bare anthropic header", "[anthropic]\n",
       [](const Settings& s) { EXPECT_EQ(s, default_settings()); }},
      {"empty openai key is present", "[openai]\napi_key = \"\"",
       [](const Settings& s) {
         ASSERT_TRUE(s.openai.api_key.has_value());
         EXPECT_EQ(*s.openai.api_key, "");
       }},
      {"unknown keys skipped", "volume = 11\n[phone]\nvolume = 3\nport = 8000\n[nowhere]\nx = 1\n",
       [](const Settings& s) { EXPECT_EQ(s.phone.port, 8000); }},
      {"misspelt key keeps default", "Default_Model = \"x\"",
       [](const Settings& s) { EXPECT_EQ(s.default_model, "claude-haiku-5-5"); }},
      {"integer budget widened", "daily_budget = 5",
       [](const Settings& s) { EXPECT_EQ(s.daily_budget, 5.0); }},
      {"float budget", "daily_budget = 0.25",
       [](const Settings& s) { EXPECT_EQ(s.daily_budget, 0.25); }},
      {"reset hour above 23 kept", "budget_reset_hour = 30",
       [](const Settings& s) { EXPECT_EQ(s.budget_reset_hour, 30); }},
      {"reset hour 255", "budget_reset_hour = 255",
       [](const Settings& s) { EXPECT_EQ(s.budget_reset_hour, 255); }},
      {"port zero", "[phone]\nport = 0", [](const Settings& s) { EXPECT_EQ(s.phone.port, 0); }},
      {"partial phone completed", "[phone]\npublic_url = \"https://p.example\"",
       [](const Settings& s) {
         EXPECT_EQ(s.phone.public_url, "https://p.example");
         EXPECT_EQ(s.phone.port, 7777);
         EXPECT_EQ(s.phone.quiet_hours, "");
       }},
      {"price with extra key",
       "[prices.\"openai:gpt-5-mini\"]\ninput = 0.25\noutput = 2\nnote = \"x\"",
       [](const Settings& s) {
         ASSERT_EQ(s.prices.size(), 1u);
         EXPECT_EQ(s.prices.at("openai:gpt-5-mini"), (Price{0.25, 2.0}));
       }},
      {"price in array form", "[prices]\n\"a.b\" = [1, 2.5]\n",
       [](const Settings& s) {
         EXPECT_EQ(s.prices.at("a.b"), (Price{1.0, 2.5}));
       }},
      {"section in array form, short", "phone = [\"https://p\", 8000]",
       [](const Settings& s) {
         EXPECT_EQ(s.phone.public_url, "https://p");
         EXPECT_EQ(s.phone.port, 8000);
         EXPECT_EQ(s.phone.quiet_hours, "");
       }},
      {"anthropic in array form", "anthropic = [\"k\"]",
       [](const Settings& s) {
         EXPECT_EQ(s.anthropic.api_key, std::optional<std::string>("k"));
         EXPECT_EQ(s.anthropic.base_url, "https://api.anthropic.com");
       }},
      {"inline cloud table", "cloud = { url = \"https://c\", secret = \"s\", extra = 1 }",
       [](const Settings& s) {
         EXPECT_EQ(s.cloud.url, "https://c");
         EXPECT_EQ(s.cloud.secret, "s");
         EXPECT_EQ(s.cloud.mac_id, "");
       }},
      {"every field",
       "default_model = \"m\"\nreference_model = \"r\"\ndaily_budget = 1.5\nbudget_reset_hour = 4\n"
       "sandbox_mode = \"off\"\ntheme = \"parchment\"\ntime_of_day = \"night\"\nusage_count = "
       "false\n"
       "[anthropic]\napi_key = \"a\"\nbase_url = \"https://a\"\n[openai]\napi_key = \"o\"\n"
       "base_url = \"https://o/v1\"\n[ollama]\nbase_url = \"http://l\"\n[phone]\npublic_url = "
       "\"https://p\"\n"
       "port = 1\nquiet_hours = \"22-7\"\n[cloud]\nurl = \"https://c\"\nmac_id = \"m1\"\nsecret = "
       "\"s1\"\n"
       "tunnel_token = \"t1\"\n",
       [](const Settings& s) {
         Settings e;
         e.default_model = "m";
         e.reference_model = "r";
         e.daily_budget = 1.5;
         e.budget_reset_hour = 4;
         e.sandbox_mode = "off";
         e.theme = "parchment";
         e.time_of_day = "night";
         e.usage_count = false;
         e.anthropic = {"a", "https://a"};
         e.openai = {"o", "https://o/v1"};
         e.ollama = {"http://l"};
         e.phone = {"https://p", 1, "22-7"};
         e.cloud = {"https://c", "m1", "s1", "t1"};
         EXPECT_EQ(s, e);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_settings_toml(c.text);
    ASSERT_TRUE(r.ok()) << r.error().render();
    c.check(*r);
  }
}

TEST(SettingsRead, ErrorTexts) {
  struct Case {
    const char* text;
    const char* where;  // "line L, column C"
    const char* message;
  };
  const Case cases[] = {
      {"usage_count = \"yes\"", "line 1, column 15",
       "invalid type: string \"yes\", expected a boolean"},
      {"daily_budget = \"5\"", "line 1, column 16", "invalid type: string \"5\", expected f64"},
      {"daily_budget = true", "line 1, column 16", "invalid type: boolean `true`, expected f64"},
      {"budget_reset_hour = 256", "line 1, column 21", "invalid value: integer `256`, expected u8"},
      {"budget_reset_hour = -1", "line 1, column 21", "invalid value: integer `-1`, expected u8"},
      {"budget_reset_hour = 1.5", "line 1, column 21",
       "invalid type: floating point `1.5`, expected u8"},
      {"[phone]\nport = 70000", "line 2, column 8", "invalid value: integer `70000`, expected u16"},
      {"default_model = 5", "line 1, column 17", "invalid type: integer `5`, expected a string"},
      {"theme = [\"a\"]", "line 1, column 9", "invalid type: sequence, expected a string"},
      {"time_of_day = 1979-05-27", "line 1, column 15",
       "invalid type: datetime, expected a string"},
      {"anthropic = 5", "line 1, column 13",
       "invalid type: integer `5`, expected struct AnthropicCfg"},
      {"openai = \"x\"", "line 1, column 10",
       "invalid type: string \"x\", expected struct OpenAiCfg"},
      {"ollama = true", "line 1, column 10",
       "invalid type: boolean `true`, expected struct OllamaCfg"},
      {"phone = 1.5", "line 1, column 9",
       "invalid type: floating point `1.5`, expected struct PhoneCfg"},
      {"cloud = 1", "line 1, column 9", "invalid type: integer `1`, expected struct CloudCfg"},
      {"prices = 5", "line 1, column 10", "invalid type: integer `5`, expected a map"},
      {"[prices.m]\ninput = 1", "line 1, column 1", "missing field `output`"},
      {"[prices.m]\noutput = 1", "line 1, column 1", "missing field `input`"},
      {"[prices]\nm = [1]", "line 2, column 5",
       "invalid length 1, expected struct Price with 2 elements"},
      {"[prices]\nm = [1, 2, 3]", "line 2, column 5",
       "invalid length 3, expected struct Price with 2 elements"},
      {"[prices]\nm = 4", "line 2, column 5", "invalid type: integer `4`, expected struct Price"},
      {"phone = [\"a\", 1, \"b\", 4]", "line 1, column 9",
       "invalid length 4, expected struct PhoneCfg with 3 elements"},
      {"phone = [\"a\", \"b\"]", "line 1, column 15", "invalid type: string \"b\", expected u16"},
      {"\n\n[ollama]\nbase_url = 3", "line 4, column 12",
       "invalid type: integer `3`, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_settings_toml(c.text);
    ASSERT_FALSE(r.ok());
    std::string text = r.error().render();
    EXPECT_THAT(text, HasSubstr(std::string("TOML parse error at ") + c.where + "\n"));
    EXPECT_THAT(text, HasSubstr(std::string("\n") + c.message));
  }
}

TEST(SettingsRead, ErrorShowsTheLineWithCarets) {
  auto r = parse_settings_toml("theme = \"ledger\"\nusage_count = \"yes\"\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().render(),
            "TOML parse error at line 2, column 15\n"
            "  |\n"
            "2 | usage_count = \"yes\"\n"
            "  |               ^^^^^\n"
            "invalid type: string \"yes\", expected a boolean\n");
}

TEST(SettingsRead, SyntaxErrorsAreTheReadersOwn) {
  for (const char* text : {"a = ", "a = 1\na = 2", "[phone]\n[phone]", "x = [1, 2", "= 3"}) {
    SCOPED_TRACE(text);
    auto r = parse_settings_toml(text);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().render(), HasSubstr("TOML parse error at line "));
  }
}

// Whatever fails, a secret written in the file never shows in the error.
TEST(SettingsRead, SecretsNeverShowInErrors) {
  struct Case {
    const char* text;
    const char* secret;
  };
  const Case cases[] = {
      {"[anthropic]\napi_key = sk-ant-SECRET123", "SECRET123"},      // not a string: syntax
      {"[anthropic]\napi_key = \"sk-ant-SECRET123", "SECRET123"},    // unterminated
      {"[openai]\napi_key = \"sk-SECRET123\" \"x\"", "SECRET123"},   // junk after the value
      {"[openai]\napi_key = \"sk-\\qSECRET123\"", "SECRET123"},      // bad escape
      {"[anthropic]\napi_key = 98765432101", "98765432101"},         // wrong type
      {"[cloud]\nsecret = 98765432101", "98765432101"},              // wrong type
      {"[cloud]\ntunnel_token = [\"tok-SECRET123\"]", "SECRET123"},  // wrong type
      {"[anthropic]\napi_key = \"a\"\napi_key = \"sk-ant-SECRET123\"", "SECRET123"},  // repeated
      {"anthropic = [\"sk-ant-SECRET123\", 5]", "SECRET123"},                         // array form
      {"openai = { api_key = \"sk-SECRET123\", base_url = 5 }", "SECRET123"},         // inline
      {"cloud = [\"u\", \"m\", \"SECRET123\", \"t\", 9]", "SECRET123"},               // too long
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_settings_toml(c.text);
    ASSERT_FALSE(r.ok());
    std::string text = r.error().render();
    EXPECT_THAT(text, Not(HasSubstr(c.secret))) << text;
    EXPECT_THAT(text, HasSubstr("***")) << text;
  }
}

TEST(SettingsRead, QuietHours) {
  struct Case {
    const char* text;
    std::vector<unsigned> quiet;  // every hour not listed is not quiet
  };
  const Case cases[] = {
      {"22-7", {22, 23, 0, 1, 2, 3, 4, 5, 6}},
      {"9-17", {9, 10, 11, 12, 13, 14, 15, 16}},
      {" 22 - 7 ", {22, 23, 0, 1, 2, 3, 4, 5, 6}},
      {"+22-+7", {22, 23, 0, 1, 2, 3, 4, 5, 6}},
      {"0-1", {0}},
      {"23-0", {23}},
      {"7-7", {}},
      {"", {}},
      {"24-7", {}},
      {"22-24", {}},
      {"22-7-1", {}},
      {"-7", {}},
      {"22", {}},
      {"a-b", {}},
      {"++1-3", {}},
      {"4294967296-3", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    PhoneCfg phone;
    phone.quiet_hours = c.text;
    for (unsigned hour = 0; hour < 24; ++hour) {
      bool expected = std::find(c.quiet.begin(), c.quiet.end(), hour) != c.quiet.end();
      EXPECT_EQ(in_quiet_hours(phone, hour), expected) << "hour " << hour;
    }
  }
}

}  // namespace
}  // namespace vorlen
